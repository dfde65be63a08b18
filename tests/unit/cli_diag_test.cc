/*
 * Tests the diag command's helpers and report. The pure helpers format text, paths, file modes and
 * health URLs. StatFile and MakeDiagStateNode describe files and node freshness, and
 * DiagReportJson and PrintDiagText are compared with full golden output built by FixedReport.
 * RunDiagCommand runs real child processes such as sh and printf, LocalFileErrorText reduces load
 * errors, and CollectDiagReport runs on an empty directory. CheckHealth and FetchDaemonNodes talk
 * to an in-process HttpServer served on a second thread, and CheckDiagConfig's messages are
 * checked row by row. Several tests need a POSIX shell and a loopback port.
 */
#include "base/clock.h"
#include "cli/diag.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "api/http_server.h"
#include "config/store.h"
#include "support/files.h"

namespace meshkeep::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A limit of zero or less yields an empty, untruncated result. The length test uses the raw text,
// so " abc \n" (six bytes) fits a limit of six and is then trimmed. Cut text is trimmed before the
// marker line is added: "abc   def" at 5 keeps "abc  ", trims it to "abc", and appends the marker.
// The cut counts bytes, so it can split a multi-byte character.
TEST(DiagTest, TruncateString) {
  // Seventy thousand bytes, over the 65536-byte kDiagOutputLimit that the rows below use.
  const std::string big(70000, 'x');
  struct Row {
    std::string name;
    std::string text;
    int64_t limit;
    std::string want;
    bool truncated;
  };
  const Row rows[] = {
      {"zero limit", "abc", 0, "", false},
      {"negative limit", "abc", -1, "", false},
      {"fits, trimmed", "  abc\n", 10, "abc", false},
      {"exactly the limit", "abcde", 5, "abcde", false},
      {"white space counts before trimming", " abc \n", 6, "abc", false},
      {"one over", "abcdef", 5, "abcde\n...<truncated>", true},
      {"cut text is trimmed", "abc   def", 5, "abc\n...<truncated>", true},
      // "é" is two bytes; the cut falls between them.
      {"cut inside a character", "a\xc3\xa9z", 2, "a\xc3\n...<truncated>", true},
      {"70000 bytes at 65536", big, kDiagOutputLimit, std::string(65536, 'x') + "\n...<truncated>", true},
      {"65536 bytes fit", std::string(65536, 'y'), kDiagOutputLimit, std::string(65536, 'y'), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto [text, truncated] = TruncateString(r.text, r.limit);
    EXPECT_EQ(text, r.want);
    EXPECT_EQ(truncated, r.truncated);
  }
}

// Empty or white-space input falls back to port 51821 on loopback. A leading colon or a bare
// number is read as a port on loopback, with the input trimmed first. A named host, a wildcard
// host or a bracketed IPv6 host is kept as given, brackets included, and the path is always
// /api/v1/health.
TEST(DiagTest, BuildLocalHealthURL) {
  struct Row {
    std::string api_listen;
    std::string want;
  };
  const Row rows[] = {
      {"", "http://127.0.0.1:51821/api/v1/health"},
      {" \t", "http://127.0.0.1:51821/api/v1/health"},
      {":51821", "http://127.0.0.1:51821/api/v1/health"},
      {" :7000 ", "http://127.0.0.1:7000/api/v1/health"},
      {"51821", "http://127.0.0.1:51821/api/v1/health"},
      {"10.0.0.1:51821", "http://10.0.0.1:51821/api/v1/health"},
      {"0.0.0.0:8080", "http://0.0.0.0:8080/api/v1/health"},
      {"localhost:9000", "http://localhost:9000/api/v1/health"},
      {"[::1]:51821", "http://[::1]:51821/api/v1/health"},
      {"[::]:51821", "http://[::]:51821/api/v1/health"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.api_listen);
    EXPECT_EQ(BuildLocalHealthURL(r.api_listen), r.want);
  }
}

// The expected strings put the type letter first: d for directory, D then c for character devices,
// D for block devices, p for pipes, S for sockets and - for regular files. Then come u, g and t
// for setuid, setgid and sticky, then the nine permission letters, so the result is 10 to 12
// characters.
TEST(DiagTest, FileModeText) {
  struct Row {
    mode_t mode;
    std::string want;
  };
  const Row rows[] = {
      {S_IFREG | 0600, "-rw-------"},    {S_IFREG | 0644, "-rw-r--r--"},   {S_IFREG | 0, "----------"},
      {S_IFDIR | 0700, "drwx------"},    {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},    {S_IFSOCK | 0755, "Srwxr-xr-x"},  {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02755, "grwxr-xr-x"},   {S_IFDIR | 02775, "dgrwxrwxr-x"}, {S_IFDIR | 01777, "dtrwxrwxrwx"},
      {S_IFREG | 07777, "ugtrwxrwxrwx"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FileModeText(r.mode), r.want);
  }
}

TEST(DiagTest, StatFile) {
  testing::TempDir dir;
  const std::string file = dir / "config.json";
  testing::WriteFile(file, "{\"a\":1}");
  // Fixing the mode keeps the expected "-rw-------" independent of the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  // {"a":1} is seven bytes. The modification time must be in UTC (offset 0) and within a minute of
  // now, which allows for slow runs.
  const DiagFile present = StatFile(file);
  EXPECT_TRUE(present.exists);
  EXPECT_EQ(present.path, file);
  EXPECT_EQ(present.mode, "-rw-------");
  EXPECT_EQ(present.size_bytes, 7);
  EXPECT_EQ(present.mod_time.OffsetSeconds(), 0);
  EXPECT_LT(std::abs(base::SystemClock().Now().Sub(present.mod_time)), 60 * base::kSecond);
  EXPECT_EQ(present.error, "");

  // An absent file is not an error: exists is false, error is empty and the time is zero.
  const DiagFile missing = StatFile(dir / "node.json");
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.error, "");
  EXPECT_TRUE(missing.mod_time.IsZero());

  // A path through a regular file fails for another reason than absence.
  const DiagFile broken = StatFile(file + "/state.json");
  EXPECT_FALSE(broken.exists);
  EXPECT_EQ(broken.error, "stat " + file + "/state.json: not a directory");
}

// now has half a second so that ages are truncated to whole seconds: 900 ms gives 0. A node is
// stale only when strictly more than 120 s have passed. So 120 s plus 1 ns is stale while its age
// still shows 120. A last_seen in the future shows a negative age and stays ok.
TEST(DiagTest, NodeHealthIsStaleOnlyPastTheLimit) {
  const base::Time now = base::Time::FromUnix(1700000000, 500000000);
  struct Row {
    std::string name;
    base::Duration ago;  // now - last_seen
    int64_t age_sec;
    std::string health;
  };
  const Row rows[] = {
      {"just seen", 0, 0, "ok"},
      {"under a second", 900 * base::kMillisecond, 0, "ok"},
      {"120 seconds", 120 * base::kSecond, 120, "ok"},
      {"a nanosecond past 120 seconds", 120 * base::kSecond + 1, 120, "stale"},
      {"121 seconds", 121 * base::kSecond, 121, "stale"},
      {"in the future", -5 * base::kSecond, -5, "ok"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cluster::Node node;
    node.id = "n1";
    // ago is in nanoseconds, so it is negated to move last_seen into the past.
    node.last_seen = now.AddNanos(-r.ago);
    const DiagStateNode d = MakeDiagStateNode(node, now);
    EXPECT_EQ(d.last_seen_age_sec, r.age_sec);
    EXPECT_EQ(d.health, r.health);
  }
  // A node never seen has a zero last_seen, which gives an empty health and an age of 0 instead of
  // a huge one.
  cluster::Node never;
  never.id = "n2";
  const DiagStateNode d = MakeDiagStateNode(never, now);
  EXPECT_EQ(d.health, "");
  EXPECT_EQ(d.last_seen_age_sec, 0);
}

// The whole text is trimmed first, dropping leading and trailing blank lines. Then every remaining
// line gets the prefix, interior empty lines included. Only \n splits lines, so a \r stays at the
// end of its line.
TEST(DiagTest, IndentLines) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"one", "    one"},
      {"\n  one\ntwo\n\n", "    one\n    two"},
      {"a\n\nb", "    a\n    \n    b"},
      {"a\r\nb", "    a\r\n    b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(IndentLines(r.text, "    "), r.want);
  }
}

// A limit of zero or less falls back to 8192 bytes, and shorter input is returned whole.
TEST(DiagTest, IoReadAllLimitDefaultsTo8192) {
  const std::string body(10000, 'b');
  EXPECT_EQ(IoReadAllLimit(body, 0).size(), 8192u);
  EXPECT_EQ(IoReadAllLimit(body, -3).size(), 8192u);
  EXPECT_EQ(IoReadAllLimit(body, 10), std::string(10, 'b'));
  EXPECT_EQ(IoReadAllLimit("short", 100), "short");
}

// The result is cleaned: repeated slashes collapse, . and .. resolve, .. above the root stays at
// the root, an empty or "." base gives the bare name, and a leading .. of a relative path is kept.
TEST(DiagTest, JoinPath) {
  struct Row {
    std::string base;
    std::string want;
  };
  const Row rows[] = {
      {"/etc/meshkeep", "/etc/meshkeep/config.json"},
      {"/etc/meshkeep/", "/etc/meshkeep/config.json"},
      {"//etc//meshkeep", "/etc/meshkeep/config.json"},
      {"/etc/./meshkeep/../mk", "/etc/mk/config.json"},
      {"/..", "/config.json"},
      {"", "config.json"},
      {".", "config.json"},
      {"rel/dir", "rel/dir/config.json"},
      {"../up", "../up/config.json"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.base);
    EXPECT_EQ(JoinPath(r.base, "config.json"), r.want);
  }
}

// A report with every kind of value, built from fixed inputs.
DiagReport FixedReport() {
  DiagReport r;
  // The nanoseconds appear in the JSON timestamp, but the text report prints whole seconds.
  r.generated_at = base::Time::FromUnix(1700000000, 123456789);
  // Positional fields, in the order the JSON golden shows: toolchain version, module path, module
  // version, VCS revision, VCS time, modified flag.
  r.build = {"gcc 12.2.0", "meshkeep", "0.1.0", "abc123", "2026-12-01T10:00:00Z", "false"};
  r.runtime = {"linux", "amd64"};
  r.paths = {"/etc/meshkeep", "/etc/meshkeep/config.json", "/etc/meshkeep/node.json",
             "/etc/meshkeep/state.json"};
  // Positional: path, exists, mode, size, modification time, error.
  DiagFile cfg{"/etc/meshkeep/config.json", true, "-rw-------", 312, base::Time::FromUnix(1699999000, 0), ""};
  // An absent file with a stat error: JSON keeps the error, and the text shows "missing
  // (error=...)".
  DiagFile node{"/etc/meshkeep/node.json",
                false,
                "",
                0,
                base::Time(),
                "stat /etc/meshkeep/node.json: permission denied"};
  DiagFile state{"/etc/meshkeep/state.json", false, "", 0, base::Time(), ""};
  r.files = {cfg, node, state};
  // Positional, matching the JSON config object. The two trailing empty strings are omitted from
  // both outputs.
  r.config = {1, ":51821", "meshkeep0", "local_or_overlay", "local", "", ""};
  r.node.load_error = "unmarshal node: /etc/meshkeep/node.json: line 3, column 20: syntax error";
  r.state.schema_version = 1;
  r.state.cluster_id = "c0ffee";
  r.state.cluster_name = "lab <a&b>";
  r.state.network_cidr = "10.99.0.0/24";
  r.state.version = 1700000000000;
  // Order is nodes, clients, tokens.
  r.state.counts = {2, 1, 3};
  DiagStateNode seen;
  seen.id = "aaa";
  seen.hostname = "alpha";
  seen.wg_address = "10.99.0.1";
  seen.public_endpoint = "192.0.2.1:51820";
  seen.advertised_subnets = {"10.1.0.0/16"};
  seen.last_seen = base::Time::FromUnix(1699996275, 0);
  // 3725 s is 3600 + 120 + 5, which the text report prints as "age=1h2m5s".
  seen.last_seen_age_sec = 3725;
  seen.health = "stale";
  // Zero last_seen and empty optional fields: the JSON writes the zero time and drops the empty
  // keys, and the text shows "unknown" and empty tab-separated columns.
  DiagStateNode never;
  never.id = "bbb";
  never.wg_address = "10.99.0.2";
  r.state.nodes = {seen, never};
  // Positional: URL, status code, body, error.
  r.health = DiagHealthCheck{"http://127.0.0.1:51821/api/v1/health", 200, "{\"status\":\"ok\"}", ""};
  DiagCommand wg;
  wg.name = "wg";
  wg.args = {"show", "meshkeep0"};
  wg.duration_ms = 4;
  wg.stdout_text = "interface: meshkeep0\n  listening port: 51820";
  DiagCommand ip;
  ip.name = "ip";
  ip.args = {"route", "show", "proto", "77"};
  // A timed-out command with truncated output. Its flags print only because they are true, and the
  // wg command above shows that false flags are left out.
  ip.exit_code = -1;
  ip.duration_ms = 3000;
  ip.stdout_text = "x\n...<truncated>";
  ip.stderr_text = "warn";
  ip.error = "timeout";
  ip.timed_out = true;
  ip.truncated_out = true;
  DiagCommand nft;
  nft.name = "nft";
  nft.args = {"--version"};
  nft.exit_code = -1;
  // The not_found case: no output, duration 0, exit -1.
  nft.error = "exec: \"nft\": executable file not found in $PATH";
  nft.not_found = true;
  r.commands = {wg, ip, nft};
  r.warnings = {"config.json contains admin_token (redacted in diag output)"};
  return r;
}

// The golden fixes the exact layout: two-space indent, a trailing newline, empty fields omitted.
// exists, mod_time, exit_code, duration_ms and the counts are written even when false or zero. The
// path keys keep their capitalized names.
TEST(DiagTest, JsonReportGolden) {
  const std::string want = R"json({
  "generated_at": "2023-11-14T22:13:20.123456789Z",
  "build": {
    "toolchain_version": "gcc 12.2.0",
    "module_path": "meshkeep",
    "module_version": "0.1.0",
    "vcs_revision": "abc123",
    "vcs_time": "2026-12-01T10:00:00Z",
    "vcs_modified": "false"
  },
  "runtime": {
    "os": "linux",
    "arch": "amd64"
  },
  "paths": {
    "BaseDir": "/etc/meshkeep",
    "Config": "/etc/meshkeep/config.json",
    "Node": "/etc/meshkeep/node.json",
    "State": "/etc/meshkeep/state.json"
  },
  "files": [
    {
      "path": "/etc/meshkeep/config.json",
      "exists": true,
      "mode": "-rw-------",
      "size_bytes": 312,
      "mod_time": "2023-11-14T21:56:40Z"
    },
    {
      "path": "/etc/meshkeep/node.json",
      "exists": false,
      "mod_time": "0001-01-01T00:00:00Z",
      "error": "stat /etc/meshkeep/node.json: permission denied"
    },
    {
      "path": "/etc/meshkeep/state.json",
      "exists": false,
      "mod_time": "0001-01-01T00:00:00Z"
    }
  ],
  "config": {
    "schema_version": 1,
    "api_listen": ":51821",
    "interface_name": "meshkeep0",
    "state_access": "local_or_overlay",
    "admin_access": "local"
  },
  "node": {
    "load_error": "unmarshal node: /etc/meshkeep/node.json: line 3, column 20: syntax error"
  },
  "state": {
    "schema_version": 1,
    "cluster_id": "c0ffee",
    "cluster_name": "lab \u003ca\u0026b\u003e",
    "network_cidr": "10.99.0.0/24",
    "version": 1700000000000,
    "counts": {
      "nodes": 2,
      "clients": 1,
      "tokens": 3
    },
    "nodes": [
      {
        "id": "aaa",
        "hostname": "alpha",
        "wg_address": "10.99.0.1",
        "public_endpoint": "192.0.2.1:51820",
        "advertised_subnets": [
          "10.1.0.0/16"
        ],
        "last_seen": "2023-11-14T21:11:15Z",
        "last_seen_age_sec": 3725,
        "health": "stale"
      },
      {
        "id": "bbb",
        "wg_address": "10.99.0.2",
        "last_seen": "0001-01-01T00:00:00Z"
      }
    ]
  },
  "health": {
    "url": "http://127.0.0.1:51821/api/v1/health",
    "status_code": 200,
    "body": "{\"status\":\"ok\"}"
  },
  "commands": [
    {
      "name": "wg",
      "args": [
        "show",
        "meshkeep0"
      ],
      "exit_code": 0,
      "duration_ms": 4,
      "stdout": "interface: meshkeep0\n  listening port: 51820"
    },
    {
      "name": "ip",
      "args": [
        "route",
        "show",
        "proto",
        "77"
      ],
      "exit_code": -1,
      "duration_ms": 3000,
      "stdout": "x\n...\u003ctruncated\u003e",
      "stderr": "warn",
      "error": "timeout",
      "timed_out": true,
      "truncated_out": true
    },
    {
      "name": "nft",
      "args": [
        "--version"
      ],
      "exit_code": -1,
      "duration_ms": 0,
      "error": "exec: \"nft\": executable file not found in $PATH",
      "not_found": true
    }
  ],
  "warnings": [
    "config.json contains admin_token (redacted in diag output)"
  ]
}
)json";
  EXPECT_EQ(DiagReportJson(FixedReport()), want);
}

// An empty report still writes generated_at as the zero time, build.toolchain_version, the runtime
// pair, the paths and each file's exists and mod_time. config and node are empty objects, and
// state holds only the zeroed counts. health, commands and warnings are left out entirely.
TEST(DiagTest, JsonReportOfAnEmptyReportKeepsTheAlwaysWrittenKeys) {
  DiagReport r;
  r.paths = config::PathsIn("/x");
  // A path under a directory that does not exist gives exists false and no error, like the
  // empty-directory case.
  r.files = {StatFile("/nonexistent-meshkeep/config.json")};
  const std::string want = R"json({
  "generated_at": "0001-01-01T00:00:00Z",
  "build": {
    "toolchain_version": ""
  },
  "runtime": {
    "os": "",
    "arch": ""
  },
  "paths": {
    "BaseDir": "/x",
    "Config": "/x/config.json",
    "Node": "/x/node.json",
    "State": "/x/state.json"
  },
  "files": [
    {
      "path": "/nonexistent-meshkeep/config.json",
      "exists": false,
      "mod_time": "0001-01-01T00:00:00Z"
    }
  ],
  "config": {},
  "node": {},
  "state": {
    "counts": {
      "nodes": 0,
      "clients": 0,
      "tokens": 0
    }
  }
}
)json";
  EXPECT_EQ(DiagReportJson(r), want);
}

// The text form prints seconds only and files on one line each. An empty hostname or endpoint
// shows as adjacent tabs. Each command line shows its exit code and milliseconds, then any true
// flags, with timed_out and not_found before the error. Output follows, indented six spaces, and a
// multi-line stdout keeps its inner indentation.
TEST(DiagTest, TextReportGolden) {
  const std::string want =
      "meshkeep diag\n"
      "generated_at: 2023-11-14T22:13:20Z\n"
      "build.toolchain_version: gcc 12.2.0\n"
      "build.module: meshkeep 0.1.0\n"
      "build.vcs_revision: abc123\n"
      "build.vcs_time: 2026-12-01T10:00:00Z\n"
      "build.vcs_modified: false\n"
      "runtime: linux/amd64\n"
      "\n"
      "paths:\n"
      "  base_dir: /etc/meshkeep\n"
      "  config:   /etc/meshkeep/config.json\n"
      "  node:     /etc/meshkeep/node.json\n"
      "  state:    /etc/meshkeep/state.json\n"
      "\n"
      "files:\n"
      "  /etc/meshkeep/config.json: exists mode=-rw------- size=312 mtime=2023-11-14T21:56:40Z\n"
      "  /etc/meshkeep/node.json: missing (error=stat /etc/meshkeep/node.json: permission denied)\n"
      "  /etc/meshkeep/state.json: missing\n"
      "\n"
      "config (redacted):\n"
      "  api_listen: :51821\n"
      "  interface_name: meshkeep0\n"
      "  state_access: local_or_overlay\n"
      "  admin_access: local\n"
      "\n"
      "node (redacted):\n"
      "  load_error: unmarshal node: /etc/meshkeep/node.json: line 3, column 20: syntax error\n"
      "\n"
      "state (summary):\n"
      "  cluster: c0ffee (lab <a&b>)\n"
      "  network_cidr: 10.99.0.0/24\n"
      "  version: 1700000000000\n"
      "  counts: nodes=2 clients=1 tokens=3\n"
      "  nodes:\n"
      "    - "
      "aaa\talpha\t10.99.0.1\t192.0.2.1:51820\tlast_seen=2023-11-14T21:11:15Z\tage=1h2m5s\thealth=stale\n"
      "    - bbb\t\t10.99.0.2\t\tlast_seen=unknown\tage=unknown\thealth=\n"
      "\n"
      "health:\n"
      "  url: http://127.0.0.1:51821/api/v1/health\n"
      "  status_code: 200\n"
      "  body: {\"status\":\"ok\"}\n"
      "\n"
      "commands (best-effort):\n"
      "  - wg show meshkeep0 (exit=0, 4ms)\n"
      "    stdout:\n"
      "      interface: meshkeep0\n"
      "        listening port: 51820\n"
      "  - ip route show proto 77 (exit=-1, 3000ms)\n"
      "    timed_out: true\n"
      "    error: timeout\n"
      "    stdout:\n"
      "      x\n"
      "      ...<truncated>\n"
      "    stderr:\n"
      "      warn\n"
      "  - nft --version (exit=-1, 0ms)\n"
      "    not_found: true\n"
      "    error: exec: \"nft\": executable file not found in $PATH\n"
      "\n"
      "warnings:\n"
      "  - config.json contains admin_token (redacted in diag output)\n";
  std::ostringstream out;
  PrintDiagText(out, FixedReport());
  EXPECT_EQ(out.str(), want);

  // Without a probe there is no health section; a failed probe shows its error.
  DiagReport r = FixedReport();
  // With no probe the whole health section, heading included, is left out.
  r.health.reset();
  std::ostringstream no_probe;
  PrintDiagText(no_probe, r);
  EXPECT_THAT(no_probe.str(), Not(HasSubstr("health:\n")));
  // A failed probe prints only the URL and the error; status and body lines are skipped, and the
  // section is followed directly by commands.
  r.health = DiagHealthCheck{"http://127.0.0.1:1/api/v1/health", 0, "", "connection refused"};
  std::ostringstream failed;
  PrintDiagText(failed, r);
  EXPECT_THAT(failed.str(), HasSubstr("\nhealth:\n  url: http://127.0.0.1:1/api/v1/health\n"
                                      "  error: connection refused\n\ncommands"));
}

TEST(DiagTest, RunDiagCommandOutcomes) {
  const base::Duration timeout = 5 * base::kSecond;

  // A program that cannot be found is reported without running: not_found, exit -1, a duration of
  // 0, and args copied as given.
  const DiagCommand missing = RunDiagCommand(timeout, "meshkeep-no-such-tool", {"--version"});
  EXPECT_TRUE(missing.not_found);
  EXPECT_EQ(missing.exit_code, -1);
  EXPECT_EQ(missing.duration_ms, 0);
  EXPECT_EQ(missing.error, R"(exec: "meshkeep-no-such-tool": executable file not found in $PATH)");
  EXPECT_EQ(missing.args, std::vector<std::string>{"--version"});

  // A nonzero exit is both the exit code and an error text. Both streams are trimmed, so "  err  "
  // becomes "err".
  const DiagCommand failed = RunDiagCommand(timeout, "sh", {"-c", "echo out; echo '  err  ' >&2; exit 3"});
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_EQ(failed.error, "exit status 3");
  EXPECT_EQ(failed.stdout_text, "out");
  EXPECT_EQ(failed.stderr_text, "err");
  EXPECT_FALSE(failed.timed_out);
  EXPECT_FALSE(failed.not_found);

  // Death by signal gives exit -1 and the signal's name as the error.
  const DiagCommand killed = RunDiagCommand(timeout, "sh", {"-c", "kill -TERM $$"});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.error, "signal: terminated");

  // A single argument containing a space reaches the program unsplit, so the output is "a b".
  const DiagCommand ok = RunDiagCommand(timeout, "printf", {"%s", "a b"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.stdout_text, "a b");

  // 70000 bytes on stdout are cut to 65536 plus the marker. The 100 NUL bytes on stderr stay under
  // the limit and survive trimming.
  const DiagCommand big = RunDiagCommand(
      timeout, "sh", {"-c", "head -c 70000 /dev/zero | tr '\\0' a; head -c 100 /dev/zero >&2"});
  EXPECT_EQ(big.exit_code, 0);
  EXPECT_TRUE(big.truncated_out);
  EXPECT_EQ(big.stdout_text, std::string(65536, 'a') + "\n...<truncated>");
  EXPECT_FALSE(big.truncated_err);
  EXPECT_EQ(big.stderr_text.size(), 100u);  // NUL bytes are not white space
}

// A background sleep and a foreground sleep keep the shell and a child alive past the 300 ms
// timeout. The output written before the timeout is still returned, trimmed, and the recorded
// duration is at least the timeout.
TEST(DiagTest, RunDiagCommandTimesOutAndKeepsEarlierOutput) {
  const DiagCommand c = RunDiagCommand(300 * base::kMillisecond, "sh",
                                       {"-c", "echo before; echo oops >&2; sleep 30 & sleep 30; wait"});
  EXPECT_TRUE(c.timed_out);
  EXPECT_EQ(c.exit_code, -1);
  EXPECT_EQ(c.error, "timeout");
  EXPECT_EQ(c.stdout_text, "before");
  EXPECT_EQ(c.stderr_text, "oops");
  EXPECT_GE(c.duration_ms, 300);
}

// A torn or corrupt file never has its contents echoed: only the file, the
// position and the kind of fault.
TEST(DiagTest, LoadErrorsQuoteNothingOfTheFile) {
  // A key-like string; the rows embed it, or part of it, in broken JSON.
  const std::string secret = "SECRETkeyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  struct Row {
    std::string name;
    std::string content;
    std::string want;  // after "unmarshal node: <path>: "
  };
  // Each expected text gives only the line, the column and the kind of fault. Type errors name the
  // field and the target type instead of the value, even for a number of 401 digits.
  const Row rows[] = {
      {"torn inside the key", "{\n  \"node_id\": \"n1\",\n  \"wg_private_key\": \"" + secret.substr(0, 30),
       "line 3, column 52: syntax error while parsing value - invalid string: missing closing quote"},
      {"torn after the key", "{\"wg_private_key\": \"" + secret + "\"",
       "line 1, column 66: syntax error while parsing object - unexpected end of input; expected '}'"},
      {"bare word", "{\"wg_private_key\": " + secret + "}",
       "line 1, column 20: syntax error while parsing value - invalid literal"},
      {"bad number", "{\"wg_listen_port\": -" + secret + "}",
       "line 1, column 21: syntax error while parsing value - invalid number; expected digit after '-'"},
      {"missing colon", "{\"wg_private_key\" \"" + secret + "\"}",
       "line 1, column 64: syntax error while parsing object separator - unexpected string literal; expected "
       "':'"},
      {"control character in the key", "{\"wg_private_key\": \"" + secret + "\n\"}",
       "line 1, column 65: syntax error while parsing value - invalid string: control character U+000A (LF) "
       "must be escaped to \\u000A or \\n"},
      {"wrong type", "{\"wg_listen_port\": \"" + secret + "\"}",
       "json: cannot unmarshal string into NodeConfig.wg_listen_port of type int64"},
      {"number too large", "{\"wg_listen_port\": 1" + std::string(400, '0') + "}",
       "json: cannot unmarshal number into NodeConfig.wg_listen_port of type int64"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing::TempDir dir;
    const config::Paths paths = config::PathsIn(dir.path());
    testing::WriteFile(paths.node, r.content);
    auto loaded = config::LoadNodeConfigWithMigrations(paths);
    ASSERT_FALSE(loaded);
    const std::string text = LocalFileErrorText(loaded.error(), paths.node);
    EXPECT_EQ(text, "unmarshal node: " + paths.node + ": " + r.want);
    // Checks every 8-byte window of the secret. Writing i + 8 <= size avoids unsigned underflow.
    for (size_t i = 0; i + 8 <= secret.size(); ++i) {
      ASSERT_THAT(text, Not(HasSubstr(secret.substr(i, 8)))) << "piece of the secret at " << i;
    }
  }

  // Errors that quote nothing of the file pass unchanged.
  testing::TempDir dir;
  const config::Paths paths = config::PathsIn(dir.path());
  testing::WriteFile(paths.state, "{\"schema_version\": 2}");
  auto state = config::LoadStateWithMigrations(paths);
  ASSERT_FALSE(state);
  // An error that quotes nothing from the file is returned unchanged, with no "unmarshal" prefix
  // or path added.
  EXPECT_EQ(LocalFileErrorText(state.error(), paths.state), "unsupported state schema_version 2 (current 1)");
}

TEST(DiagTest, CollectFromAnEmptyDirectory) {
  testing::TempDir dir;
  DiagOptions options;
  // Skipping the health probe keeps the test off the network.
  options.no_health = true;
  options.timeout = 5 * base::kSecond;
  // An empty directory means none of the three files exists. Absence is not an error, so every
  // load error stays empty and no warning is raised.
  const DiagReport r = CollectDiagReport(config::PathsIn(dir.path()), options);
  ASSERT_EQ(r.files.size(), 3u);
  for (const DiagFile& f : r.files) {
    EXPECT_FALSE(f.exists) << f.path;
    EXPECT_EQ(f.error, "") << f.path;
  }
  EXPECT_EQ(r.config.load_error, "");
  EXPECT_EQ(r.node.load_error, "");
  EXPECT_EQ(r.state.load_error, "");
  EXPECT_EQ(r.state.counts.nodes, 0);
  EXPECT_FALSE(r.health);
  EXPECT_TRUE(r.warnings.empty());
  // Six commands are listed even when the tools are not installed, since a missing tool is
  // recorded as not_found. The checked indexes pin the order and the interface name.
  ASSERT_EQ(r.commands.size(), 6u);
  EXPECT_EQ(r.commands[0].args, (std::vector<std::string>{"show", "meshkeep0"}));
  EXPECT_EQ(r.commands[2].args, (std::vector<std::string>{"route", "show", "dev", "meshkeep0"}));
  EXPECT_EQ(r.commands[4].args, (std::vector<std::string>{"-t", "nat", "-S", "MESHKEEP_NAT"}));
  EXPECT_EQ(r.commands[5].name, "nft");
  EXPECT_FALSE(r.build.toolchain_version.empty());
}

TEST(DiagTest, CheckHealth) {
  // The first route answers with a padded JSON body, the second with 100000 bytes, and everything
  // else with 503.
  api::HttpServer server([](const api::Request& req, api::Response& res) {
    if (req.path == "/api/v1/health") {
      res.content_type = "application/json";
      res.body = "  {\"status\":\"ok\"}\n";
    } else if (req.path == "/big/api/v1/health") {
      res.content_type = "text/plain";
      res.body = std::string(100000, 'z');
    } else {
      api::ReplyEmpty(res, 503);
    }
  });
  // Port 0 lets the system choose a free port, and Listen returns the one chosen.
  auto port = server.Listen("127.0.0.1:0", std::nullopt);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  // Serve blocks, so it runs on its own thread. Stop and join come before the last probe so that
  // it meets a closed port.
  std::thread serve([&] { (void)server.Serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  const DiagHealthCheck ok = CheckHealth(base + "/api/v1/health", kDiagHealthTimeout);
  EXPECT_EQ(ok.status_code, 200);
  // The surrounding white space is trimmed from the body.
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}");
  EXPECT_EQ(ok.error, "");

  const DiagHealthCheck big = CheckHealth(base + "/big/api/v1/health", kDiagHealthTimeout);
  EXPECT_EQ(big.status_code, 200);
  // The body is capped at 8192 bytes, the same figure IoReadAllLimit falls back to.
  EXPECT_EQ(big.body, std::string(8192, 'z'));
  EXPECT_EQ(big.error, "");

  const DiagHealthCheck unavailable = CheckHealth(base + "/missing", kDiagHealthTimeout);
  // A non-200 status is reported in status_code, not as an error.
  EXPECT_EQ(unavailable.status_code, 503);
  EXPECT_EQ(unavailable.error, "");

  server.Stop();
  serve.join();
  // A failed connection gives status 0 and an error naming the host, and the URL is kept for the
  // report.
  const DiagHealthCheck down = CheckHealth(base + "/api/v1/health", kDiagHealthTimeout);
  EXPECT_EQ(down.status_code, 0);
  EXPECT_THAT(down.error, HasSubstr("127.0.0.1"));
  EXPECT_EQ(down.url, base + "/api/v1/health");
}

// Every config.json value that stops the daemon at start is named, with the
// key and the value; values the daemon reads other than meant too.
TEST(DiagTest, CheckDiagConfigNamesWhatStopsTheDaemon) {
  // The cert file only needs to exist for these rows. No row reports anything about its contents.
  testing::TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  testing::WriteFile(cert, "x");
  struct Row {
    std::string name;
    DiagClusterCfg cfg;
    std::vector<std::string> want;
  };
  // Builds a default config and lets one callback change it, so each row shows only the field it
  // tests.
  auto with = [](auto change) {
    DiagClusterCfg c;
    change(c);
    return c;
  };
  // An empty config gives no messages. Each row isolates one rule: a gossip interval under 1 s, a
  // listen value without a port or with a named port, a missing TLS key file, a TLS listener on
  // the plain port, an unknown access mode read as any, and an interface name over 15 characters.
  // TLS with no files is accepted because the node falls back to its authority's certificate.
  const Row rows[] = {
      {"empty is fine", {}, {}},
      {"gossip too short",
       with([](DiagClusterCfg& c) { c.gossip_interval = "10ms"; }),
       {"invalid gossip_interval \"10ms\" in config.json: must be at least 1s"}},
      {"api_listen without port",
       with([](DiagClusterCfg& c) { c.api_listen = "51821"; }),
       {"api_listen \"51821\": address 51821: missing port in address"}},
      {"api_listen bad port",
       with([](DiagClusterCfg& c) { c.api_listen = ":http"; }),
       {"api_listen \":http\": unknown port"}},
      // Without files of the operator's, the node serves its authority's.
      {"tls without files", with([](DiagClusterCfg& c) { c.api_tls_listen = ":51822"; }), {}},
      {"tls with a missing key",
       with([&](DiagClusterCfg& c) {
         c.api_tls_listen = ":51822";
         c.api_tls_cert_file = cert;
         c.api_tls_key_file = "/nonexistent/key.pem";
       }),
       {"api_tls_key_file \"/nonexistent/key.pem\": open: no such file or directory"}},
      {"tls on the plain port",
       with([&](DiagClusterCfg& c) {
         c.api_tls_listen = ":51821";
         // Chained assignment points both cert and key at the same existing file, so only the port
         // clash is reported.
         c.api_tls_cert_file = c.api_tls_key_file = cert;
       }),
       {"api_tls_listen \":51821\": the same as api_listen"}},
      {"unknown access mode",
       with([](DiagClusterCfg& c) { c.admin_access = "lan"; }),
       {"admin_access \"lan\" is not one of any|local|overlay|local_or_overlay: the daemon reads it as any"}},
      {"long interface name",
       with([](DiagClusterCfg& c) { c.interface_name = "meshkeep-overlay0"; }),
       {"interface_name \"meshkeep-overlay0\": longer than 15 characters"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(CheckDiagConfig(r.cfg), r.want);
  }
}

// FetchDaemonNodes takes the listen address and a token, sends the token as X-Admin-Token, and
// parses last_seen from RFC 3339 text.
TEST(DiagTest, FetchDaemonNodesSendsTheTokenAndReadsLastSeen) {
  std::string seen_token;
  api::HttpServer server([&](const api::Request& req, api::Response& res) {
    // Any other path gets 404, so a wrong request path would fail the first call.
    if (req.path != "/api/v1/nodes") return api::ReplyEmpty(res, 404);
    seen_token = req.Header("X-Admin-Token");
    if (seen_token != "secret") {
      return api::ReplyError(res, 401, "unauthorized");
    }
    res.content_type = "application/json";
    // The trailing newline checks that the reader tolerates white space after the JSON.
    res.body = R"({"nodes":[{"id":"a","last_seen":"2026-12-14T10:00:00Z"}]})"
               "\n";
  });
  auto port = server.Listen("127.0.0.1:0", std::nullopt);
  ASSERT_TRUE(port.has_value()) << port.error().message();
  std::thread serve([&] { (void)server.Serve(); });
  const std::string listen = "127.0.0.1:" + std::to_string(*port);

  auto nodes = FetchDaemonNodes(listen, "secret", kDiagNodesTimeout);
  ASSERT_TRUE(nodes.has_value()) << nodes.error().message();
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].last_seen.FormatRFC3339(), "2026-12-14T10:00:00Z");
  auto refused = FetchDaemonNodes(listen, "wrong", kDiagNodesTimeout);
  ASSERT_FALSE(refused.has_value());
  // A refusal becomes an error message made of the status line and the server's error text.
  EXPECT_EQ(refused.error().message(), "401 Unauthorized: unauthorized");
  server.Stop();
  serve.join();
}

}  // namespace
}  // namespace meshkeep::cli
