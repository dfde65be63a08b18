#include "cli/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace meshkeep::cli {

base::Result<QRMatrix> EncodeQR(std::string_view text) {
  // A string_view need not be NUL-terminated; the library reads exactly size bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) {
    if (errno == ERANGE) return base::Fail("text of " + std::to_string(text.size()) + " bytes is too long");
    return base::Fail(base::Error::FromErrno("encode", errno));
  }
  QRMatrix m;
  m.size = code->width;
  m.dark.resize(static_cast<size_t>(m.size) * m.size);
  // Bit 0 of each byte is the module's colour; the other bits describe its role.
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = (code->data[i] & 1) != 0;
  return m;
}

std::string DrawQRHalfBlocks(const QRMatrix& m) {
  const int full = m.size + 2 * kQRQuietZone;
  auto light = [&](int x, int y) {
    x -= kQRQuietZone;
    y -= kQRQuietZone;
    if (x < 0 || y < 0 || x >= m.size || y >= m.size) return true;  // quiet zone
    return !m.Dark(x, y);
  };
  std::string out;
  for (int y = 0; y < full; y += 2) {
    for (int x = 0; x < full; ++x) {
      const bool top = light(x, y);
      // Below an odd last row there is no module: leave the background.
      const bool bottom = y + 1 < full && light(x, y + 1);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
    out += '\n';
  }
  return out;
}

base::Result<std::string> RenderQR(std::string_view text) {
  auto m = EncodeQR(text);
  if (!m) return base::Fail(m.error());
  return DrawQRHalfBlocks(*m);
}

}  // namespace meshkeep::cli
