#!/usr/bin/python3
"""What standard multicast DNS resolvers (python-zeroconf, dnslib) see on this network
namespace's link. One line a result, fields split by tabs:

  browse TYPE ADDRESS        a zeroconf browse, then a resolve of every instance it found:
                             "service NAME PORT HOST ADDRESSES NODE_ID" or "unresolved NAME"
  resolve TYPE NAME ADDRESS  a resolve with no browse before it: the same line
  legacy NAME QTYPE ADDRESS  one question from a port other than 5353 (a legacy unicast
                             querier); per reply "reply FROM IP_TTL ID", then its
                             "question NAME TYPE" and "record NAME TYPE CLASS TTL" lines

ADDRESS is this end's address on the link; ADDRESSES are joined by commas."""
import socket
import struct
import sys
import time

import dnslib
from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

IP_TTL = 2
IP_RECVTTL = 12


def service_line(name, info):
    if info is None:
        return "unresolved\t" + name
    node_id = (info.properties or {}).get(b"node_id") or b""
    return "\t".join(["service", name, str(info.port), info.server or "",
                      ",".join(sorted(info.parsed_addresses())), node_id.decode()])


def browse(service_type, address):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc, type_, name):
            names.add(name)

        def update_service(self, zc, type_, name):
            names.add(name)

        def remove_service(self, zc, type_, name):
            pass

    browser = ServiceBrowser(zc, service_type, Listener())
    time.sleep(4)
    for name in sorted(names):
        print(service_line(name, zc.get_service_info(service_type, name, timeout=3000)))
    browser.cancel()
    zc.close()


def resolve(service_type, name, address):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    info = ServiceInfo(service_type, name)
    print(service_line(name, info if info.request(zc, 3000) else None))
    zc.close()


def legacy(name, qtype, address):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, IP_RECVTTL, 1)
    question = dnslib.DNSRecord.question(name, qtype)
    question.header.id = 0x5A5A
    s.sendto(question.pack(), ("224.0.0.251", 5353))
    s.settimeout(0.2)
    until = time.monotonic() + 2
    while time.monotonic() < until:
        try:
            data, ancillary, _, source = s.recvmsg(9000, socket.CMSG_SPACE(4))
        except socket.timeout:
            continue
        ip_ttl = -1
        for level, kind, value in ancillary:
            if level == socket.IPPROTO_IP and kind == IP_TTL:
                ip_ttl = struct.unpack("i", value[:4])[0]
        reply = dnslib.DNSRecord.parse(data)
        print("\t".join(["reply", source[0], str(ip_ttl), str(reply.header.id)]))
        for q in reply.questions:
            print("\t".join(["question", str(q.qname), dnslib.QTYPE.get(q.qtype)]))
        for rr in reply.rr + reply.auth + reply.ar:
            print("\t".join(["record", str(rr.rname), dnslib.QTYPE.get(rr.rtype), str(rr.rclass), str(rr.ttl)]))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"browse": browse, "resolve": resolve, "legacy": legacy}[command](*args)
    sys.stdout.flush()
