// QR codes drawn on a terminal, so a phone's WireGuard app can scan a client
// configuration straight from the screen.
//
// Each character cell shows two modules, one above the other, with the
// Unicode half blocks: light modules are drawn in the terminal's foreground
// colour and dark ones left as background. That is the right way round on
// the usual light-on-dark terminal; phone scanners read the inverted code a
// light terminal shows as well.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace meshkeep::cli {

// Light modules around the code that scanners need to find its edges.
inline constexpr int kQRQuietZone = 4;

struct QRMatrix {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row, size * size
  bool Dark(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// The QR code of text as bytes (8-bit mode, error correction level L, the
// smallest version that holds it).
base::Result<QRMatrix> EncodeQR(std::string_view text);

// The matrix with its quiet zone, as lines of half blocks, each ended by a
// newline.
std::string DrawQRHalfBlocks(const QRMatrix& m);

// EncodeQR, then DrawQRHalfBlocks.
base::Result<std::string> RenderQR(std::string_view text);

}  // namespace meshkeep::cli
