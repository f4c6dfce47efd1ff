#!/usr/bin/env python3
"""The box's UDP-over-TCP relay on loopback: datagrams go from a client through the device end
(udp-to-tcp) and the central end (tcp-to-udp) to an echo server and back, byte for byte and one
for one; the device end connects again after the central end was restarted.

    udp2tcp_test.py RELAY
"""
import socket
import subprocess
import sys
import time


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_listening(port):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"FAIL: nothing listens on {port}")


def main():
    relay = sys.argv[1]
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    echo_port = echo.getsockname()[1]
    tcp_port = free_port(socket.SOCK_STREAM)
    udp_port = free_port(socket.SOCK_DGRAM)
    procs = []

    def central():
        p = subprocess.Popen([relay, "tcp-to-udp", f"127.0.0.1:{tcp_port}", f"127.0.0.1:{echo_port}"])
        procs.append(p)
        wait_listening(tcp_port)
        return p

    failures = 0
    try:
        central_end = central()
        procs.append(subprocess.Popen([relay, "udp-to-tcp", f"127.0.0.1:{udp_port}", f"127.0.0.1:{tcp_port}"]))
        client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        client.settimeout(5)
        echo.settimeout(5)

        def round_trip(payload, attempts=1):
            for _ in range(attempts):
                client.sendto(payload, ("127.0.0.1", udp_port))
                try:
                    got, sender = echo.recvfrom(70000)
                    echo.sendto(got[::-1], sender)
                    back, _ = client.recvfrom(70000)
                    return got, back
                except socket.timeout:
                    continue
            return None, None

        # The device end starts listening in its own time: the first datagram may go nowhere.
        got, back = round_trip(b"hello", attempts=20)
        sizes = [1, 2, 255, 256, 1420, 65507]
        for size in sizes:
            payload = bytes((i * 7 + size) % 256 for i in range(size))
            got, back = round_trip(payload)
            if got != payload or back != payload[::-1]:
                print(f"FAIL: a datagram of {size} bytes did not cross unchanged", file=sys.stderr)
                failures += 1
        # Several in a row keep their borders and their order.
        burst = [bytes([n]) * (n + 1) for n in range(20)]
        for d in burst:
            client.sendto(d, ("127.0.0.1", udp_port))
        received = [echo.recvfrom(70000)[0] for _ in burst]
        if received != burst:
            print("FAIL: a burst of datagrams lost its borders or order", file=sys.stderr)
            failures += 1
        # The central end goes away and comes back: the device end connects again.
        central_end.terminate()
        central_end.wait()
        central()
        got, back = round_trip(b"again", attempts=20)
        if got != b"again" or back != b"niaga":
            print("FAIL: no datagram crossed after the central end came back", file=sys.stderr)
            failures += 1
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()
    print(f"udp2tcp: {len(sizes) + 2} cases, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
