#include "daemon/discovery/mdns_packet.hpp"

#include <map>

#include "util/ascii.hpp"

namespace velk::discovery {

namespace {

constexpr std::uint16_t kTypeA = 1, kTypePtr = 12, kTypeTxt = 16, kTypeAaaa = 28, kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1, kCacheFlush = 0x8000;
constexpr std::uint32_t kTtl = 120;

std::string lowered(std::string s) {
    for (auto& c : s) c = ascii_lower(c);
    return s;
}

void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

void put_name(std::string& out, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string::npos) dot = name.size();
        auto label = name.substr(start, std::min<std::size_t>(dot - start, 63));
        if (!label.empty()) {
            out += static_cast<char>(label.size());
            out += label;
        }
        start = dot + 1;
    }
    out += '\0';
}

void put_header(std::string& out, std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    put16(out, id);
    put16(out, flags);
    put16(out, qd);
    put16(out, an);
    put16(out, 0);
    put16(out, 0);
}

void put_record(std::string& out, const std::string& name, std::uint16_t type, bool unique, const std::string& data) {
    put_name(out, name);
    put16(out, type);
    put16(out, static_cast<std::uint16_t>(kClassIn | (unique ? kCacheFlush : 0)));
    put32(out, kTtl);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out += data;
}

class Reader {
public:
    explicit Reader(const std::string& p) : p_(p) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    void skip(std::size_t n) {
        if (pos_ + n > p_.size()) ok_ = false;
        else pos_ += n;
    }
    std::uint16_t u16() {
        if (pos_ + 2 > p_.size()) return fail();
        auto v = static_cast<std::uint16_t>((uint8(pos_) << 8) | uint8(pos_ + 1));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    // A possibly compressed name, with a final dot; reading goes on after it.
    std::string name() { return name_at(pos_, true); }
    std::string name_at(std::size_t at, bool advance) {
        std::string out;
        std::size_t cur = at;
        int jumps = 0;
        bool jumped = false;
        while (true) {
            if (cur >= p_.size()) return fail(), std::string();
            auto len = uint8(cur);
            if ((len & 0xC0) == 0xC0) {
                if (cur + 1 >= p_.size() || ++jumps > 16) return fail(), std::string();
                if (!jumped && advance) pos_ = cur + 2;
                jumped = true;
                cur = static_cast<std::size_t>(((len & 0x3F) << 8) | uint8(cur + 1));
                continue;
            }
            if (len == 0) {
                if (!jumped && advance) pos_ = cur + 1;
                break;
            }
            if (cur + 1 + len > p_.size()) return fail(), std::string();
            out.append(p_, cur + 1, len);
            out += '.';
            cur += 1 + len;
        }
        return out.empty() ? "." : out;
    }
    std::string bytes(std::size_t at, std::size_t n) const { return p_.substr(at, n); }

private:
    unsigned uint8(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }
    std::uint16_t fail() {
        ok_ = false;
        pos_ = p_.size();
        return 0;
    }
    const std::string& p_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

struct RawRecord {
    std::string name;
    std::uint16_t type = 0;
    std::size_t data_at = 0;
    std::size_t data_len = 0;
};

}  // namespace

std::string mdns_query(std::uint16_t id, const std::string& service_type) {
    std::string out;
    put_header(out, id, 0, 1, 0);
    put_name(out, service_type);
    put16(out, kTypePtr);
    put16(out, kClassIn);
    return out;
}

std::string mdns_response(std::uint16_t id, const MdnsAnnouncement& a) {
    const std::string full = a.instance + "." + a.service_type;
    std::string out;
    std::string body;
    std::string ptr;
    put_name(ptr, full);
    put_record(body, a.service_type, kTypePtr, false, ptr);
    std::string srv;
    put16(srv, 0);
    put16(srv, 0);
    put16(srv, a.port);
    put_name(srv, a.host);
    put_record(body, full, kTypeSrv, true, srv);
    std::string txt;
    for (const auto& p : a.txt) {
        std::string item = p.key + (p.value ? "=" + *p.value : "");
        if (item.size() > 255) continue;
        txt += static_cast<char>(item.size());
        txt += item;
    }
    if (txt.empty()) txt += '\0';
    put_record(body, full, kTypeTxt, true, txt);
    std::uint16_t count = 3;
    for (const auto& addr : a.addresses) {
        std::string data;
        if (addr.is_v4()) {
            auto b = addr.to_v4().to_bytes();
            data.assign(b.begin(), b.end());
        } else {
            auto b = addr.to_v6().to_bytes();
            data.assign(b.begin(), b.end());
        }
        put_record(body, a.host, addr.is_v4() ? kTypeA : kTypeAaaa, true, data);
        ++count;
    }
    put_header(out, id, 0x8400, 0, count);
    return out + body;
}

std::optional<MdnsQuestion> read_mdns_question(const std::string& packet) {
    Reader r(packet);
    MdnsQuestion q;
    q.id = r.u16();
    auto flags = r.u16();
    auto qd = r.u16();
    r.skip(6);
    if (!r.ok()) return std::nullopt;
    q.is_response = (flags & 0x8000) != 0;
    for (unsigned i = 0; i < qd && r.ok(); ++i) {
        auto name = r.name();
        auto type = r.u16();
        r.u16();
        if (r.ok() && (type == kTypePtr || type == 255)) q.ptr_questions.push_back(lowered(name));
    }
    if (!r.ok()) return std::nullopt;
    return q;
}

std::vector<ResolvedServiceRecord> read_mdns_services(const std::string& packet, const std::string& service_type) {
    std::vector<ResolvedServiceRecord> out;
    Reader r(packet);
    r.u16();
    auto flags = r.u16();
    auto qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (!r.ok() || !(flags & 0x8000)) return out;
    for (unsigned i = 0; i < qd && r.ok(); ++i) {
        r.name();
        r.skip(4);
    }
    std::vector<RawRecord> records;
    for (unsigned i = 0; i < unsigned(an) + ns + ar && r.ok(); ++i) {
        RawRecord rec;
        rec.name = lowered(r.name());
        rec.type = r.u16();
        r.u16();
        r.u32();
        rec.data_len = r.u16();
        rec.data_at = r.pos();
        r.skip(rec.data_len);
        if (r.ok()) records.push_back(std::move(rec));
    }
    const std::string type = lowered(service_type);
    for (const auto& ptr : records) {
        if (ptr.type != kTypePtr || ptr.name != type) continue;
        Reader pr(packet);
        auto instance = lowered(pr.name_at(ptr.data_at, false));
        if (!pr.ok()) continue;
        ResolvedServiceRecord svc;
        std::optional<std::string> host;
        for (const auto& rec : records) {
            if (rec.name != instance) continue;
            if (rec.type == kTypeSrv && rec.data_len >= 7 && !host) {
                auto d = packet.substr(rec.data_at + 4, 2);
                svc.port = static_cast<std::uint16_t>((static_cast<unsigned char>(d[0]) << 8) | static_cast<unsigned char>(d[1]));
                Reader hr(packet);
                auto h = lowered(hr.name_at(rec.data_at + 6, false));
                if (hr.ok()) host = h;
            } else if (rec.type == kTypeTxt && svc.txt.empty()) {
                std::size_t at = rec.data_at, end = rec.data_at + rec.data_len;
                while (at < end) {
                    std::size_t len = static_cast<unsigned char>(packet[at]);
                    if (at + 1 + len > end) break;
                    std::string item = packet.substr(at + 1, len);
                    at += 1 + len;
                    if (item.empty()) continue;
                    auto eq = item.find('=');
                    if (eq == std::string::npos) svc.txt.push_back({item, std::nullopt});
                    else svc.txt.push_back({item.substr(0, eq), item.substr(eq + 1)});
                }
            }
        }
        if (!host) continue;
        for (const auto& rec : records) {
            if (rec.name != *host) continue;
            if (rec.type == kTypeA && rec.data_len == 4) {
                boost::asio::ip::address_v4::bytes_type b;
                for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(packet[rec.data_at + k]);
                svc.addresses.emplace_back(boost::asio::ip::address_v4(b));
            } else if (rec.type == kTypeAaaa && rec.data_len == 16) {
                boost::asio::ip::address_v6::bytes_type b;
                for (int k = 0; k < 16; ++k) b[k] = static_cast<unsigned char>(packet[rec.data_at + k]);
                svc.addresses.emplace_back(boost::asio::ip::address_v6(b));
            }
        }
        out.push_back(std::move(svc));
    }
    return out;
}

}  // namespace velk::discovery
