#!/usr/bin/env python3
"""A small ERP client: sends one request to the ERP service and prints its reply.

The request is a file (or "-" for standard input) of UTF-8 text, sent as GBK; with --gbk the file is
sent as it is. Instead of a file, --filekp PATH builds the filekp request for a job file and
--opapi FILE codes a raw disk request (UTF-8 text) into an opapi request. The reply is printed as
UTF-8 text followed by a line end (nothing for an empty reply); --raw writes its bytes unchanged.

Exit status: 0 a reply (also an empty one) was read, 1 the connection failed, 2 bad arguments.
"""
import argparse
import base64
import socket
import sys


def build_request(args):
    if args.filekp is not None:
        text = "<business>\n<id>filekp</id>\n<filename>%s</filename>\n</business>\n" % args.filekp
        return text.encode("gbk")
    if args.opapi is not None:
        with open(args.opapi, "rb") as f:
            raw = f.read().decode("utf-8")
        coded = base64.b64encode(raw.encode("utf-8")).decode("ascii")
        lines = "\r\n".join(coded[i:i + 76] for i in range(0, len(coded), 76))
        text = "<business>\r\n<id>opapi</id>\r\n<filename>%s</filename>\r\n</business>\r\n" % lines
        return text.encode("gbk")
    if args.request is None:
        raise ValueError("a request file, --filekp or --opapi is needed")
    if args.request == "-":
        data = sys.stdin.buffer.read()
    else:
        with open(args.request, "rb") as f:
            data = f.read()
    if not args.gbk:
        data = data.decode("utf-8").encode("gbk")
    # The service reads whole lines: the last one needs its line end.
    if not data.endswith(b"\n"):
        data += b"\r\n"
    return data


def main():
    parser = argparse.ArgumentParser(description="Send one request to the ERP service.")
    parser.add_argument("request", nargs="?", help="request file (UTF-8 text), or - for standard input")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=12389)
    parser.add_argument("--gbk", action="store_true", help="the request file is GBK already")
    parser.add_argument("--filekp", metavar="PATH", help="issue the job file PATH")
    parser.add_argument("--opapi", metavar="FILE", help="pass the raw disk request in FILE")
    parser.add_argument("--raw", action="store_true", help="write the reply bytes unchanged")
    parser.add_argument("--timeout", type=float, default=600.0, help="seconds to wait for the reply")
    args = parser.parse_args()
    try:
        request = build_request(args)
    except (ValueError, OSError, UnicodeError) as e:
        print("erp_client: %s" % e, file=sys.stderr)
        return 2

    try:
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as s:
            s.sendall(request)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
    except OSError as e:
        print("erp_client: %s" % e, file=sys.stderr)
        return 1

    if args.raw:
        sys.stdout.buffer.write(reply)
    elif reply:
        sys.stdout.write(reply.decode("gbk", errors="replace") + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
