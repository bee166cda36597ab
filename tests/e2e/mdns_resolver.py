#!/usr/bin/python3
"""What standard multicast DNS resolvers (python-zeroconf, dnslib) see on this network
namespace's link. One line a result, fields split by tabs:

  browse TYPE ADDRESS        a zeroconf browse, then a resolve of every instance it found:
                             "service NAME PORT HOST ADDRESSES NODE_ID" or "unresolved NAME"
  resolve TYPE NAME ADDRESS  a resolve with no browse before it: the same line
  legacy NAME QTYPE ADDRESS [SOURCE]
                             one question from a port other than 5353 (a legacy unicast
                             querier), sent from SOURCE (default ADDRESS) through ADDRESS's
                             link; per reply "reply FROM IP_TTL ID", then its
                             "question NAME TYPE" and "record NAME TYPE CLASS TTL RDATA" lines
  lives TYPE NAME ADDRESS    a resolve, then "life TYPE NAME TTL" for every record zeroconf keeps
                             of the service, its instance and its host
  watch TYPE ADDRESS SECONDS a zeroconf browse: "added NAME" and "removed NAME" as they happen,
                             until the first removal or SECONDS
  announce TYPE ADDRESS PORT TARGETS...
                             a responder of its own that answers every question for TYPE with
                             the instance "ghost" on PORT at the addresses TARGETS (any
                             address at all), until killed; "ready" once it listens

ADDRESS is this end's address on the link; ADDRESSES are joined by commas. Each line is
flushed as it is printed."""
import socket
import struct
import sys
import threading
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


def legacy(name, qtype, address, source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((source or address, 0))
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
            print("\t".join(["record", str(rr.rname), dnslib.QTYPE.get(rr.rtype), str(rr.rclass), str(rr.ttl),
                             str(rr.rdata)]))


def lives(service_type, name, address):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    # A resolve alone asks for no PTR: browse first, so the cache holds the one that answers it.
    found = threading.Event()

    class Listener:
        def add_service(self, zc, type_, name_):
            if name_ == name:
                found.set()

        def update_service(self, zc, type_, name_):
            pass

        def remove_service(self, zc, type_, name_):
            pass

    browser = ServiceBrowser(zc, service_type, Listener())
    found.wait(5)
    info = ServiceInfo(service_type, name)
    if info.request(zc, 3000):
        for owner in (service_type, name, info.server):
            for record in zc.cache.entries_with_name(owner):
                print("\t".join(["life", dnslib.QTYPE.get(record.type), owner, str(record.ttl)]))
    browser.cancel()
    zc.close()


def watch(service_type, address, seconds):
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    done = threading.Event()

    class Listener:
        def add_service(self, zc, type_, name):
            print("added\t" + name, flush=True)

        def update_service(self, zc, type_, name):
            pass

        def remove_service(self, zc, type_, name):
            print("removed\t" + name, flush=True)
            done.set()

    browser = ServiceBrowser(zc, service_type, Listener())
    done.wait(float(seconds))
    browser.cancel()
    zc.close()


def announce(service_type, address, port, *targets):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton("224.0.0.251") + socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, IP_TTL, 255)
    print("ready", flush=True)
    instance = "ghost." + service_type
    while True:
        data, source = s.recvfrom(9000)
        try:
            query = dnslib.DNSRecord.parse(data)
        except Exception:
            continue
        if query.header.qr or not any(str(q.qname).lower() == service_type.lower() for q in query.questions):
            continue
        reply = dnslib.DNSRecord(dnslib.DNSHeader(id=query.header.id, qr=1, aa=1))
        reply.add_answer(dnslib.RR(service_type, dnslib.QTYPE.PTR, ttl=120, rdata=dnslib.PTR(instance)))
        reply.add_ar(dnslib.RR(instance, dnslib.QTYPE.SRV, ttl=120, rdata=dnslib.SRV(0, 0, int(port), "ghost.local.")))
        reply.add_ar(dnslib.RR(instance, dnslib.QTYPE.TXT, ttl=120, rdata=dnslib.TXT(["path=/"])))
        for target in targets:
            reply.add_ar(dnslib.RR("ghost.local.", dnslib.QTYPE.A, ttl=120, rdata=dnslib.A(target)))
        s.sendto(reply.pack(), source if source[1] != 5353 else ("224.0.0.251", 5353))


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"browse": browse, "resolve": resolve, "legacy": legacy, "lives": lives, "watch": watch,
     "announce": announce}[command](*args)
    sys.stdout.flush()
