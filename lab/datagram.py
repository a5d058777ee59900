#!/usr/bin/env python3
"""Hand-made brindel datagrams for the firewall lab.

  datagram.py ask KEY ADDRESS PORT
      Sends one request from an ordinary UDP socket and waits (at most 5 s)
      for the bouncer's reply. Prints "reply from A:P range LOW-HIGH" and exits
      0 when a reply with the request's seq, key and payload came back from
      the address and port asked, 1 otherwise.

  datagram.py spoof KEY DESTINATION:PORT SOURCE:PORT...
      Sends one request per SOURCE from a raw IPv4 socket that writes its own
      IP header, so each request carries a source address and port of our
      choice. Prints one line per datagram sent. Needs root (CAP_NET_RAW).

  datagram.py spoof-extended KEY DESTINATION:PORT SOURCE:PORT...
      As spoof, with the 64-byte request of the wire extension (version 1, no asks).

  datagram.py hold KEY DESTINATION:PORT SOURCE:PORT COUNT SECONDS DUE
      Sends COUNT extended requests from the forged SOURCE, spread evenly over
      SECONDS, each asking for its reply to be held (ask 0x0008) so that all of
      them fall due DUE seconds after the first was sent. Prints the rate sent.

A request is the 32-byte probe datagram: seq, key and payload as big-endian
64-bit words, then the port range (zero in a request) and four zero bytes.
"""

import ipaddress
import os
import random
import select
import socket
import struct
import sys
import time

DATAGRAM_SIZE = 32
REPLY_WAIT_S = 5.0


def request(seq, key, payload):
    return struct.pack(">QQQHHI", seq, key, payload, 0, 0, 0)


def extended_request(seq, key, payload, asks=0, delay_ms=0):
    """The 64-byte request of the wire extension: flag 0x40, version 1, the asks, the delay in bytes 36..39."""
    return (struct.pack(">QQQHHBBH", seq, key, payload, 0, 0, 0x40, 1, asks)
            + struct.pack(">HHI", 0, 0, delay_ms) + bytes(24))


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_udp_packet(src, sport, dst, dport, payload):
    """An IPv4 header, a UDP header and the payload, both checksums filled in."""
    src_b = ipaddress.IPv4Address(src).packed
    dst_b = ipaddress.IPv4Address(dst).packed
    udp_len = 8 + len(payload)
    pseudo = src_b + dst_b + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_len)
    udp = struct.pack("!HHHH", sport, dport, udp_len, 0) + payload
    udp_sum = checksum(pseudo + udp) or 0xFFFF
    udp = struct.pack("!HHHH", sport, dport, udp_len, udp_sum) + payload
    total_len = 20 + udp_len
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, total_len, random.getrandbits(16), 0x4000, 64,
                         socket.IPPROTO_UDP, 0, src_b, dst_b)
    header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
    return header + udp


def address_port(text):
    """'198.51.100.2:7000' as ('198.51.100.2', 7000); only IPv4 is spoofed."""
    host, sep, port = text.rpartition(":")
    if not sep:
        raise ValueError(f"'{text}' is not ADDRESS:PORT")
    ipaddress.IPv4Address(host)
    number = int(port)
    if not 0 < number < 65536:
        raise ValueError(f"port {port} out of range")
    return host, number


def ask(key, address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    seq = 1
    payload = random.getrandbits(64)
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.sendto(request(seq, key, payload), (address, port))
        deadline = time.monotonic() + REPLY_WAIT_S
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                print(f"no reply from {address}:{port} within {REPLY_WAIT_S:g} s")
                return 1
            ready, _, _ = select.select([s], [], [], left)
            if not ready:
                continue
            data, source = s.recvfrom(DATAGRAM_SIZE + 1)
            if len(data) != DATAGRAM_SIZE:
                print(f"reply of {len(data)} bytes from {source[0]}:{source[1]}, expected {DATAGRAM_SIZE}")
                return 1
            r_seq, r_key, r_payload, low, high, reserved = struct.unpack(">QQQHHI", data)
            # A reply carries the reply mark (0x80) in byte 28 and zero in the rest.
            if (r_seq, r_key, r_payload) != (seq, key, payload) or reserved != 0x80000000:
                print(f"reply from {source[0]}:{source[1]} does not match the request")
                return 1
            if ipaddress.ip_address(source[0]) != ipaddress.ip_address(address) or source[1] != port:
                print(f"reply came from {source[0]}:{source[1]}, not from {address}:{port}")
                return 1
            print(f"reply from {source[0]}:{source[1]} range {low}-{high}")
            return 0


def spoof(key, destination, sources):
    dst, dport = address_port(destination)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        # IPPROTO_RAW implies IP_HDRINCL; set it anyway so the intent is plain.
        s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        for seq, text in enumerate(sources, start=1):
            src, sport = address_port(text)
            packet = ipv4_udp_packet(src, sport, dst, dport, request(seq, key, random.getrandbits(64)))
            s.sendto(packet, (dst, 0))
            print(f"sent {DATAGRAM_SIZE} bytes from {src}:{sport} to {dst}:{dport}")
    return 0


def spoof_extended(key, destination, sources):
    dst, dport = address_port(destination)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        for seq, text in enumerate(sources, start=1):
            src, sport = address_port(text)
            data = extended_request(seq, key, random.getrandbits(64))
            s.sendto(ipv4_udp_packet(src, sport, dst, dport, data), (dst, 0))
            print(f"sent {len(data)} bytes from {src}:{sport} to {dst}:{dport}")
    return 0


def hold(key, destination, source, count, seconds, due):
    dst, dport = address_port(destination)
    src, sport = address_port(source)
    payload = random.getrandbits(64)
    with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW) as s:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        start = time.monotonic()
        for i in range(count):
            at = start + seconds * i / count
            wait = at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            delay_ms = max(1, int((start + due - time.monotonic()) * 1000))
            data = extended_request(i + 1, key, payload, 0x0008, delay_ms)
            s.sendto(ipv4_udp_packet(src, sport, dst, dport, data), (dst, 0))
        took = time.monotonic() - start
    print(f"sent {count} hold requests from {src}:{sport} to {dst}:{dport} in {took:.2f} s "
          f"({count / max(took, 1e-9):.0f} a second), due {due:g} s after the first")
    return 0


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "ask":
            return ask(int(argv[2]), argv[3], int(argv[4]))
        if len(argv) >= 5 and argv[1] == "spoof":
            return spoof(int(argv[2]), argv[3], argv[4:])
        if len(argv) >= 5 and argv[1] == "spoof-extended":
            return spoof_extended(int(argv[2]), argv[3], argv[4:])
        if len(argv) == 8 and argv[1] == "hold":
            return hold(int(argv[2]), argv[3], argv[4], int(argv[5]), float(argv[6]), float(argv[7]))
    except (ValueError, OSError) as error:
        print(f"datagram.py: {error}", file=sys.stderr)
        return 1
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    random.seed(os.urandom(16))
    sys.exit(main(sys.argv))
