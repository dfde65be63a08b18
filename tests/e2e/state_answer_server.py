"""A stand-in peer for the end-to-end tests: answers GET /api/v1/state with
one fixed state answer read from a file, as a hostile node would serve it,
and 404 to anything else.

    python3 state_answer_server.py ADDRESS PORT ANSWER_FILE [--gzip] [--log FILE]

--gzip sends the file as a gzip-encoded body (it must already be
compressed); --log appends each request's path to FILE, one per line.
"""

from __future__ import annotations

import argparse
import http.server


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("port", type=int)
    p.add_argument("answer")
    p.add_argument("--gzip", action="store_true")
    p.add_argument("--log")
    args = p.parse_args()
    with open(args.answer, "rb") as f:
        data = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if args.log:
                with open(args.log, "a") as log:
                    log.write(self.path + "\n")
            if self.path != "/api/v1/state":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if args.gzip:
                self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *a):
            pass

    http.server.HTTPServer((args.address, args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
