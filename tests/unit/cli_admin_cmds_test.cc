// The token and client commands: what they print for fixed daemon answers,
// their own checks, and the QR code of a client configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

#include "base/json.h"
#include "base/process.h"
#include "cli/client_cmd.h"
#include "cli/qr.h"
#include "cli/run.h"
#include "cli/token_cmd.h"
#include "support/files.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Year one in UTC, the zero time, which these answers use for "never" or "not yet".
constexpr char kZero[] = "0001-01-01T00:00:00Z";

// Builds one token object in the shape the daemon's JSON answer uses. Every time field is passed
// as text, so tests can mix zero times, fractions and offsets.
std::string TokenJson(std::string id, std::string created, std::string expires, std::string used,
                      std::string revoked) {
  return R"({"id":")" + id + R"(","created_at":")" + created + R"(","expires_at":")" + expires +
         R"(","used_at":")" + used + R"(","revoked_at":")" + revoked + R"(","issued_by_node_id":"n1"})";
}

TEST(TokenOutputTest, Create) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name, body, want;
  };
  // Creation prints the token ID and, only when the expiry is not the zero time, the expiry to the
  // second with its offset unchanged. A body without a token still prints an empty ID line.
  const Case cases[] = {
      {"never expires",
       R"({"token":)" + TokenJson(id, "2026-12-14T10:00:00.123456789Z", kZero, kZero, kZero) + "}\n",
       "Token ID: " + id + "\n"},
      {"one hour, fraction dropped",
       R"({"token":)" + TokenJson(id, "2026-12-14T10:00:00.5Z", "2026-12-14T11:00:00.5Z", kZero, kZero) +
           "}\n",
       "Token ID: " + id + "\nExpires at: 2026-12-14T11:00:00Z\n"},
      {"offset kept as decoded",
       R"({"token":)" + TokenJson(id, kZero, "2026-12-14T12:00:00+02:00", kZero, kZero) + "}",
       "Token ID: " + id + "\nExpires at: 2026-12-14T12:00:00+02:00\n"},
      {"no token at all", "{}", "Token ID: \n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto out = RenderTokenCreate(tc.body);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, tc.want);
  }
}

TEST(TokenOutputTest, ListStatusWordsAndOrder) {
  const std::string t = "2026-12-14T10:00:00.75Z";
  const std::string body = R"({"tokens":[)" + TokenJson("c", t, kZero, kZero, kZero) + "," +  // fresh
                           TokenJson("a", t, kZero, t, t) + "," +          // used, then revoked
                           TokenJson("b", kZero, kZero, t, kZero) + "," +  // used
                           TokenJson("d", t, "2000-01-01T00:00:00Z", kZero, kZero) +
                           "," +                                         // expired: still active
                           TokenJson("e", t, kZero, kZero, t) + "]}\n";  // revoked
  // The tab list prints the id, the creation time without its fraction, and a status word, in the
  // daemon's order. Revoked wins over used, and a past expiry leaves the word as it is, so "d"
  // stays active. An empty, null or missing list prints nothing.
  auto out = RenderTokenList(body);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "c\t2026-12-14T10:00:00Z\tactive\n"
            "a\t2026-12-14T10:00:00Z\trevoked\n"
            "b\t0001-01-01T00:00:00Z\tused\n"
            "d\t2026-12-14T10:00:00Z\tactive\n"
            "e\t2026-12-14T10:00:00Z\trevoked\n");
  for (const char* empty : {R"({"tokens":[]})", R"({"tokens":null})", "{}"}) {
    EXPECT_EQ(RenderTokenList(empty).value_or("error"), "") << empty;
  }
}

// The table and the JSON tell which tokens can still admit a machine; the
// tab form above keeps its three columns.
TEST(TokenOutputTest, StateAtNowInTableAndJson) {
  const std::string t = "2026-12-14T10:00:00Z";
  const std::string later = "2026-12-14T11:00:00Z";
  const std::string body = R"({"tokens":[)" + TokenJson("fresh", t, later, kZero, kZero) + "," +
                           TokenJson("old", t, t, kZero, kZero) + "," +  // expired at 10:00
                           TokenJson("usedrev", t, kZero, t, t) + "," + TokenJson("rev", t, kZero, kZero, t) +
                           "," + TokenJson("used", t, later, t, kZero) + "]}";
  // This is half an hour after creation: "old" expired at 10:00, while "fresh" and "used" expire
  // at 11:00.
  auto now = base::Time::ParseRFC3339("2026-12-14T10:30:00Z");
  ASSERT_TRUE(now);
  // The table pads each column to its widest cell plus two spaces and writes a zero expiry as
  // "never". Its state is judged against now, so an expiry before 10:30 reads expired. A token
  // both used and revoked reads used here, though its status says revoked.
  auto table = RenderTokenListAs(body, OutputStyle::kTable, *now);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(*table,
            "ID       CREATED               EXPIRES               STATE\n"
            "fresh    2026-12-14T10:00:00Z  2026-12-14T11:00:00Z  active\n"
            "old      2026-12-14T10:00:00Z  2026-12-14T10:00:00Z  expired\n"
            "usedrev  2026-12-14T10:00:00Z  never                 used\n"
            "rev      2026-12-14T10:00:00Z  never                 revoked\n"
            "used     2026-12-14T10:00:00Z  2026-12-14T11:00:00Z  used\n");
  EXPECT_EQ(RenderTokenListAs(body, OutputStyle::kTabs, *now).value_or("error"),
            RenderTokenList(body).value_or("error"));

  // The JSON carries two words per token, the state at now and the status of the tab form, and
  // keeps the times as decoded. For an empty answer it yields an empty list, and the table yields
  // only its header.
  auto json = RenderTokenListAs(body, OutputStyle::kJson, *now);
  ASSERT_TRUE(json.has_value()) << json.error().message();
  auto doc = base::ParseJsonDocument(*json);
  ASSERT_TRUE(doc) << *json;
  std::vector<std::string> states, statuses;
  for (const auto& tok : (*doc)["tokens"]) {
    states.push_back(tok["state"]);
    statuses.push_back(tok["status"]);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"active", "expired", "used", "revoked", "used"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"active", "active", "revoked", "revoked", "used"}));
  EXPECT_EQ((*doc)["tokens"][0]["expires_at"], later);
  EXPECT_EQ(RenderTokenListAs("{}", OutputStyle::kJson, *now).value_or("error"), "{\n  \"tokens\": []\n}\n");
  EXPECT_EQ(RenderTokenListAs("{}", OutputStyle::kTable, *now).value_or("error"),
            "ID  CREATED  EXPIRES  STATE\n");
}

TEST(ClientOutputTest, ListAndConfig) {
  const std::string body =
      R"({"clients":[{"id":"c1","name":"laptop","wg_public_key":"k","assigned_ip":"10.99.0.5",)"
      R"("allowed_ips":["10.99.0.5/32"],"created_at":"2026-12-14T10:00:00.9Z","attached_node_id":"n1"},)"
      R"({"id":"c2","name":"","wg_public_key":"k","assigned_ip":"10.99.0.6","allowed_ips":null,)"
      R"("created_at":"0001-01-01T00:00:00Z","attached_node_id":"n2"}]})";
  // Each client becomes id, name, address, attached node and creation time to the second. An empty
  // name leaves an empty column, and null allowed_ips is accepted.
  auto list = RenderClientList(body);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(*list,
            "c1\tlaptop\t10.99.0.5\tn1\t2026-12-14T10:00:00Z\n"
            "c2\t\t10.99.0.6\tn2\t0001-01-01T00:00:00Z\n");
  EXPECT_EQ(RenderClientList(R"({"clients":[]})").value_or("error"), "");

  const std::string config =
      "[Interface]\nPrivateKey = x\nAddress = 10.99.0.5/32\n\n[Peer]\nPublicKey = y\n"
      "AllowedIPs = 10.99.0.0/24\nEndpoint = \nPersistentKeepalive = 25\n";
  std::string json_config;
  // The configuration travels as a JSON string, so encoding it here checks that escapes such as
  // the newlines decode back to the exact text.
  base::AppendJsonString(json_config, config);
  const std::string answer = R"({"client":{"id":"c1"},"config":)" + json_config + "}\n";
  EXPECT_EQ(RenderClientConfig(answer, false, std::cerr).value_or("error"), config);
  auto with_qr = RenderClientConfig(answer, true, std::cerr);
  ASSERT_TRUE(with_qr.has_value()) << with_qr.error().message();
  // The QR drawing follows the text directly. Its quiet zone is light and light modules are drawn
  // as full blocks, so the drawing opens with them.
  EXPECT_THAT(*with_qr, StartsWith(config + "\u2588\u2588\u2588\u2588"));
}

TEST(AdminOutputTest, UndecodableAnswers) {
  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want_prefix;
  };
  // Decoding failures return the decoder's own messages, which name the target type and field.
  // Such answers produce an error, not partial output.
  const Case cases[] = {
      {"token create, not json", RenderTokenCreate("<html>"), "syntax error"},
      {"token list, array", RenderTokenList("[]"), "json: cannot unmarshal array into TokenListResponse"},
      {"token list, tokens not a list", RenderTokenList(R"({"tokens":{}})"),
       "json: cannot unmarshal object into TokenListResponse.tokens of type []JoinToken"},
      {"token list, bad time", RenderTokenList(R"({"tokens":[{"created_at":"yesterday"}]})"), "parsing time"},
      {"client list, clients not a list", RenderClientList(R"({"clients":"x"})"),
       "json: cannot unmarshal string into ClientListResponse.clients of type []ClientPeer"},
      {"client config, config not text", RenderClientConfig(R"({"config":1})", false, std::cerr),
       "json: cannot unmarshal number into ClientCreateResponse.config"},
      {"empty body", RenderClientConfig("", false, std::cerr), "EOF"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.got.has_value());
    EXPECT_THAT(tc.got.error().message(), HasSubstr(tc.want_prefix));
  }
}

// The dispatchers and the checks that come before any connection.
TEST(AdminCommandsTest, DispatchAndOwnChecks) {
  struct Case {
    std::vector<std::string> args;
    // Each dispatcher takes the arguments and a clock and returns an exit code. None of these
    // refusals needs a daemon.
    int (*cmd)(const std::vector<std::string>&, const base::Clock&);
    std::string want_err;
  };
  const Case cases[] = {
      {{}, &CmdToken, "token subcommand required: create|list|revoke\n"},
      {{"Create"}, &CmdToken, "unknown token subcommand: Create\n"},
      {{"revoke"}, &CmdToken, "token id is required\n"},
      {{}, &CmdClient, "client subcommand required: create|list|delete|move\n"},
      {{"rename"}, &CmdClient, "unknown client subcommand: rename\n"},
      {{"delete"}, &CmdClient, "client id is required\n"},
      {{"move"}, &CmdClient, "client id is required\n"},
      {{"move", "--to-node", "n2"}, &CmdClient, "client id is required\n"},
      {{"move", "c1"}, &CmdClient, "--to-node is required\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // A refusal exits with 1, writes nothing to standard output, and writes exactly one line to
    // standard error.
    const int code = tc.cmd(tc.args, base::SystemClock());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, tc.want_err);
  }
}

// A word a subcommand does not take is refused like a bad flag: exit 2, the
// word named, nothing sent (a flag after the id used to be dropped silently,
// and a second id to revoke left that token valid).
TEST(AdminCommandsDeathTest, StrayWordsAreUsageErrors) {
  // The threadsafe style runs each death check in a freshly started copy of the test binary
  // instead of a fork of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::vector<std::string> args;
    int (*cmd)(const std::vector<std::string>&, const base::Clock&);
    std::string word;
  };
  const Case cases[] = {
      {{"move", "c1", "--to-node", "n2"}, &CmdClient, "--to-node"},
      {{"revoke", "t1", "t2"}, &CmdToken, "t2"},
      {{"list", "extra"}, &CmdToken, "extra"},
      {{"delete", "n1", "n2"}, &CmdNode, "n2"},
      {{"list", "extra"}, &CmdNode, "extra"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(::testing::PrintToString(tc.args));
    // EXPECT_EXIT matches the pattern against standard error, so the usage text must follow the
    // named word, and code 2 marks a usage error. In the first case the flag after the id is not
    // read as a flag but as a stray word.
    EXPECT_EXIT(tc.cmd(tc.args, base::SystemClock()), ::testing::ExitedWithCode(2),
                "unexpected argument: " + tc.word + "\nUsage of ");
  }
}

// ---- QR codes: what the terminal shows must scan back to the exact text ----

// Reads the half-block drawing back into modules: true for dark.
std::vector<std::vector<bool>> ReadHalfBlocks(const std::string& drawing) {
  // Each text line packs two module rows. A full block fills both halves, an upper half block the
  // top, a lower half block the bottom, and a space neither. Each block glyph is three UTF-8
  // bytes; a space is one.
  std::vector<std::vector<bool>> rows;
  size_t i = 0;
  while (i < drawing.size()) {
    std::vector<bool> top, bottom;
    // Every line, the last one included, must end in a newline, or this scan runs past the text.
    while (drawing[i] != '\n') {
      bool t = false, b = false;
      if (drawing.compare(i, 3, "\u2588") == 0)
        t = b = true, i += 3;
      else if (drawing.compare(i, 3, "\u2580") == 0)
        t = true, i += 3;
      else if (drawing.compare(i, 3, "\u2584") == 0)
        b = true, i += 3;
      else if (drawing[i] == ' ')
        i += 1;
      else
        ADD_FAILURE() << "unexpected byte at " << i, i += 1;
      // The drawing is inverted, with blocks as light modules, so a filled half reads as light and
      // a blank one as dark.
      top.push_back(!t);
      bottom.push_back(!b);
    }
    ++i;
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(QRTest, DrawingMatchesTheMatrix) {
  auto m = EncodeQR("hello");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->size, 21);  // version 1
  const auto rows = ReadHalfBlocks(DrawQRHalfBlocks(*m));
  // The full width adds the quiet zone on both sides. Every cell in that margin must read light,
  // which the in_code test below enforces.
  const int full = m->size + 2 * kQRQuietZone;
  ASSERT_EQ(static_cast<int>(rows.size()), full + 1);  // the odd last row gets an empty lower half
  for (int y = 0; y < full; ++y) {
    ASSERT_EQ(static_cast<int>(rows[y].size()), full);
    for (int x = 0; x < full; ++x) {
      const int mx = x - kQRQuietZone, my = y - kQRQuietZone;
      const bool in_code = mx >= 0 && my >= 0 && mx < m->size && my < m->size;
      EXPECT_EQ(rows[y][x], in_code && m->Dark(mx, my)) << x << "," << y;
    }
  }
}

TEST(QRTest, ScannedConfigurationIsExact) {
  for (const char* tool : {"convert", "zbarimg"}) {
    // The scan round trip needs both tools, so the test is skipped when either is missing.
    auto r = base::RunProcess({"sh", "-c", std::string("command -v ") + tool});
    if (!r || !r->ok()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh)";
  }
  // The longest configuration a client gets: a host name as the endpoint.
  const std::string config =
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\nAddress = 10.99.255.254/32\n\n"
      "[Peer]\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\nAllowedIPs = 10.99.0.0/16\n"
      "Endpoint = node-17.eu-west.example.net:51820\nPersistentKeepalive = 25\n";
  auto drawing = RenderQR(config);
  ASSERT_TRUE(drawing.has_value()) << drawing.error().message();
  const auto rows = ReadHalfBlocks(*drawing);
  // There is one terminal column per module, so the width in modules must fit within 80.
  const size_t width = rows[0].size();
  // Terminal-wide: the code fits an 80-column terminal.
  EXPECT_LE(width, 80u);

  testing::TempDir dir;
  // Plain PBM holds "P1", the width and height, then one digit per pixel, with 1 meaning black.
  // The code is square, so the first width rows are used.
  std::string pbm = "P1\n" + std::to_string(width) + " " + std::to_string(width) + "\n";
  for (size_t y = 0; y < width; ++y) {
    for (bool dark : rows[y]) pbm += dark ? "1 " : "0 ";
    pbm += "\n";
  }
  testing::WriteFile(dir / "code.pbm", pbm);
  // The image is scaled eightfold so each module spans several pixels for the scanner.
  auto conv = base::RunProcess({"convert", dir / "code.pbm", "-scale", "800%", dir / "code.png"});
  ASSERT_TRUE(conv && conv->ok()) << (conv ? conv->output : conv.error().message());
  // Standard output only: zbarimg may complain on standard error about a
  // missing system bus.
  auto scan =
      base::RunProcess({"sh", "-c", "zbarimg -q --raw -Sbinary \"$1\" 2>/dev/null", "sh", dir / "code.png"});
  ASSERT_TRUE(scan.has_value()) << scan.error().message();
  ASSERT_TRUE(scan->ok()) << scan->StatusText() << ": " << scan->output;
  EXPECT_EQ(scan->output, config);
}

TEST(QRTest, TooLongTextIsRefused) {
  // 4000 bytes is more than the encoder accepts, and the error states the length.
  auto m = EncodeQR(std::string(4000, 'x'));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "text of 4000 bytes is too long");
}

}  // namespace
}  // namespace meshkeep::cli
