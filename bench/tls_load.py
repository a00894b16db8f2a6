#!/usr/bin/env python3
"""The harness's load generator (smtp_load.py) with TLS. Its own options and measurements stay;
these come on top:

  --tls starttls          every connection says STARTTLS after its EHLO, then EHLO again in TLS
  --per-connection N      a connection ends after N messages and the session opens a new one, so
                          that handshakes go on through the run (0: one connection a session)
  --resume                a new connection offers the ticket of the session's last one

The TLS handshake of each connection is inside the msgs/s window, not inside dot->250.
"""
import os
import socket
import ssl
import sys
import time

sys.path.insert(0, os.environ.get("BENCH_HARNESS", "/work/shared/bench"))
import smtp_load as base  # noqa: E402

CRLF = b"\r\n"
TLS = {"mode": "off", "per_connection": 0, "resume": False}


def take_own_options(argv):
    rest = []
    i = 0
    while i < len(argv):
        a = argv[i]
        if a == "--tls":
            TLS["mode"] = argv[i + 1]
            i += 2
        elif a == "--per-connection":
            TLS["per_connection"] = int(argv[i + 1])
            i += 2
        elif a == "--resume":
            TLS["resume"] = True
            i += 1
        else:
            rest.append(a)
            i += 1
    if TLS["mode"] not in ("off", "starttls"):
        sys.exit("--tls: off or starttls")
    return rest


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def open_connection(args, src_addr, ctx, session):
    """A connection past its greeting and EHLO (in TLS when asked): (conn, caps, tls session)."""
    fam = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    sock = socket.socket(fam, socket.SOCK_STREAM)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if src_addr:
        sock.bind((src_addr, 0))
    sock.settimeout(args.io_timeout)
    sock.connect((args.host, args.port))
    conn = base.Conn(sock, args.io_timeout)
    code, lines = conn.read_reply()
    if code != 220:
        raise base.SMTPError("greeting: " + b" | ".join(lines).decode("latin-1")[:200])
    sock.sendall(b"EHLO " + args.helo.encode() + CRLF)
    code, lines = base.expect(conn, 250, "EHLO")
    if TLS["mode"] == "starttls":
        sock.sendall(b"STARTTLS\r\n")
        base.expect(conn, 220, "STARTTLS")
        tls = ctx.wrap_socket(sock, session=session if TLS["resume"] else None)
        conn = base.Conn(tls, args.io_timeout)
        tls.sendall(b"EHLO " + args.helo.encode() + CRLF)
        code, lines = base.expect(conn, 250, "EHLO in TLS")
        session = tls.session
    caps = {line[4:].split(b" ")[0].upper() for line in lines[1:]}
    return conn, caps, session


def quit_connection(conn):
    try:
        conn.sock.sendall(b"QUIT\r\n")
        conn.read_reply()
    except (OSError, base.SMTPError):
        pass
    try:
        conn.sock.close()
    except OSError:
        pass


def session_worker(idx, args, src_addr, go_fds, t0_shared, result_pipe):
    """smtp_load's session, with the connection opened through open_connection and renewed
    every --per-connection messages."""
    import array
    import gc
    import select
    cpu_start = cpu_end = cpu_go = None
    t_ready = None
    lat, txn = [], []
    ok = 0
    errors = []
    t_last = None
    pipelined = False
    conn = None
    perf = time.perf_counter
    try:
        gc.disable()
        ctx = client_context()
        pre, post = base.build_message(args.length, idx)
        tail = post + b".\r\n"
        go_r, go_w = go_fds
        os.close(go_w)
        if not select.select([go_r], [], [], args.max_time)[0]:
            raise base.SMTPError("no start signal from the parent process")
        t_go = t0_shared.value
        cpu_go = time.process_time()
        deadline = t_go + args.duration if args.duration > 0 else float("inf")
        conn, caps, session = open_connection(args, src_addr, ctx, None)
        t_ready = perf()
        pipelined = args.pipelining == "on" or (args.pipelining == "auto" and b"PIPELINING" in caps)
        size_param = (b" SIZE=%d" % args.length) if (b"SIZE" in caps and not args.no_size) else b""
        mail = b"MAIL FROM:<bench@client.test>" + size_param + CRLF
        local = args.rcpt_local
        rcpts = [b"RCPT TO:<%s@%s>\r\n" % ((local % r if "%" in local else local).encode(),
                                          args.rcpt_domain.encode()) for r in range(args.rcpts)]
        n = 0
        on_connection = 0
        while n < args.messages and perf() < deadline:
            if TLS["per_connection"] and on_connection == TLS["per_connection"]:
                quit_connection(conn)
                conn = None
                conn, caps, session = open_connection(args, src_addr, ctx, session)
                on_connection = 0
            sock = conn.sock
            seq = b"%010d" % n
            t_m = perf()
            if pipelined:
                sock.sendall(mail + b"".join(rcpts) + b"DATA\r\n")
                base.expect(conn, 200, "MAIL")
                for _ in rcpts:
                    base.expect(conn, 200, "RCPT")
                base.expect(conn, 354, "DATA")
            else:
                sock.sendall(mail)
                base.expect(conn, 200, "MAIL")
                for r in rcpts:
                    sock.sendall(r)
                    base.expect(conn, 200, "RCPT")
                sock.sendall(b"DATA\r\n")
                base.expect(conn, 354, "DATA")
            sock.sendall(pre + seq + tail)
            t_dot = perf()
            base.expect(conn, 200, "end of data")
            t_done = perf()
            lat.append(t_done - t_dot)
            txn.append(t_done - t_m)
            ok += 1
            n += 1
            on_connection += 1
            t_last = t_done
            if n == 1:
                cpu_start = time.process_time()
        cpu_end = time.process_time()
        quit_connection(conn)
        conn = None
    except (OSError, base.SMTPError, ssl.SSLError) as e:
        errors.append(f"session {idx} ({src_addr}): {type(e).__name__}: {e}")
    finally:
        if conn is not None:
            try:
                conn.sock.close()
            except OSError:
                pass
    if cpu_start is not None and cpu_end is None:
        cpu_end = time.process_time()
    cpu = (cpu_end - cpu_start) if cpu_start is not None else 0.0
    cpu_window = (time.process_time() - cpu_go) if cpu_go is not None else 0.0
    result_pipe.send((idx, max(0, ok - 1), ok, errors, array.array("d", lat).tobytes(),
                      array.array("d", txn).tobytes(), t_last, pipelined, cpu, t_ready, cpu_window))
    result_pipe.close()


if __name__ == "__main__":
    sys.argv[1:] = take_own_options(sys.argv[1:])
    base.session_worker = session_worker
    base.main()
