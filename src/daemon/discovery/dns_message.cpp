/*
 * Reads and writes DNS packets, and compares records independently of how a packet compressed
 * them. Parsing runs a Reader over the packet, expanding compression pointers in record names and
 * in the names inside PTR, SRV and NSEC data. Writing emits the same layout without compression,
 * so stored data can go out as it is. Both directions share the top bit of the class field, which
 * is split off into a flag on reading and put back on writing.
 */
#include "daemon/discovery/dns_message.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace velk::discovery {

namespace {

constexpr std::uint16_t kTopBit = 0x8000;

// High byte first, as DNS orders its numbers: 0x8400 goes out as 84 then 00.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

// A cursor over one packet whose failure sticks: after a read past the end or a bad name, ok()
// stays false and later number reads give 0. Callers can therefore read several fields and check
// once, before they use the values.
class Reader {
public:
    explicit Reader(std::string_view p) : p_(p) {}
    bool ok() const { return ok_; }
    std::size_t pos() const { return pos_; }
    std::uint16_t u16() {
        if (pos_ + 2 > p_.size()) return fail();
        auto v = static_cast<std::uint16_t>((byte(pos_) << 8) | byte(pos_ + 1));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        // The high half is read in a statement of its own, because the operands of | have no fixed
        // order of evaluation.
        std::uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    std::string_view bytes(std::size_t n) {
        if (pos_ + n > p_.size()) return fail(), std::string_view();
        auto out = p_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    // A name that may point back into the packet, in wire form, uncompressed; reading goes on
    // after it.
    std::string wire_name() {
        std::string out;
        std::size_t cur = pos_;
        bool jumped = false;
        for (int jumps = 0;;) {
            if (cur >= p_.size()) return fail(), std::string();
            const unsigned len = byte(cur);
            // Two set top bits mark a pointer; the other 14 bits are an offset from the start of
            // the packet. Bytes C0 0C lead to offset 12, just past the header.
            if ((len & 0xC0) == 0xC0) {
                // The cap on jumps ends a name whose pointers form a loop.
                if (cur + 1 >= p_.size() || ++jumps > 32) return fail(), std::string();
                // Reading resumes after the first pointer; where later jumps lead does not move
                // the cursor.
                if (!jumped) pos_ = cur + 2;
                jumped = true;
                cur = ((len & 0x3F) << 8) | byte(cur + 1);
                continue;
            }
            // Lengths 64 to 191 are neither label nor pointer. The 254 leaves room for the length
            // byte, so a name with its closing zero stays within 255 bytes.
            if (len > 63 || cur + 1 + len > p_.size() || out.size() + len > 254) return fail(), std::string();
            out.append(p_, cur, len + 1);
            if (len == 0) {
                if (!jumped) pos_ = cur + 1;
                return out;
            }
            cur += 1 + len;
        }
    }
    std::string name() { return text_of(wire_name()); }

    // Length bytes become dots after each label: 3 "foo" 5 "local" 0 gives "foo.local.", and the
    // root name gives ".".
    static std::string text_of(std::string_view wire) {
        std::string out;
        for (std::size_t i = 0; i < wire.size() && wire[i] != 0; i += 1 + static_cast<unsigned char>(wire[i])) {
            out.append(wire.substr(i + 1, static_cast<unsigned char>(wire[i])));
            out += '.';
        }
        return out.empty() ? "." : out;
    }

private:
    // Plain char may be signed; without the cast a byte such as 0xC0 could turn negative and break
    // the length tests.
    unsigned byte(std::size_t i) const { return static_cast<unsigned char>(p_[i]); }
    std::uint16_t fail() {
        ok_ = false;
        // Moving to the end makes later reads fail as well.
        pos_ = p_.size();
        return 0;
    }
    std::string_view p_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Where a record's data holds a name: after how many bytes, or nothing.
std::optional<std::size_t> name_offset(std::uint16_t type) {
    switch (type) {
        case kDnsTypePtr:
        case kDnsTypeNsec: return 0;
        // An SRV record holds priority, weight and port, two bytes each, before its target name.
        case kDnsTypeSrv: return 6;
        default: return std::nullopt;
    }
}

bool read_record(Reader& r, DnsRecord& rec) {
    rec.name = r.name();
    rec.type = r.u16();
    const std::uint16_t klass = r.u16();
    rec.klass = klass & ~kTopBit;
    rec.cache_flush = (klass & kTopBit) != 0;
    rec.ttl = r.u32();
    const std::size_t length = r.u16();
    if (!r.ok()) return false;
    // The end is counted in packet bytes, since an expanded name can be longer in rec.data than it
    // was in the packet.
    const std::size_t end = r.pos() + length;
    if (auto at = name_offset(rec.type); at && length > *at) {
        rec.data = std::string(r.bytes(*at));
        rec.data += r.wire_name();
        // The name ran past the length the record states; going on would make the subtraction
        // below wrap around.
        if (r.pos() > end) return false;
        // What follows the name, such as the type bitmap of an NSEC record, is kept byte for byte.
        rec.data += r.bytes(end - r.pos());
    } else {
        rec.data = std::string(r.bytes(length));
    }
    return r.ok() && r.pos() == end;
}

void write_record(std::string& out, const DnsRecord& rec) {
    append_dns_name(out, rec.name);
    put16(out, rec.type);
    put16(out, static_cast<std::uint16_t>(rec.klass | (rec.cache_flush ? kTopBit : 0)));
    put32(out, rec.ttl);
    put16(out, static_cast<std::uint16_t>(rec.data.size()));
    out += rec.data;
}

}  // namespace

// "foo.local" and "foo.local." give the same bytes. Empty labels are skipped, as a zero length
// byte would end the name early; "." and the empty text both give the single closing zero.
void append_dns_name(std::string& out, std::string_view name) {
    std::size_t start = 0;
    while (start < name.size()) {
        auto dot = name.find('.', start);
        if (dot == std::string_view::npos) dot = name.size();
        auto label = name.substr(start, std::min<std::size_t>(dot - start, 63));
        if (!label.empty()) {
            out += static_cast<char>(label.size());
            out += label;
        }
        start = dot + 1;
    }
    out += '\0';
}

std::string DnsRecord::canonical_data() const {
    auto at = name_offset(type);
    if (!at) return data;
    std::string out = data;
    // Only the name: its length bytes are below 64, which lowering leaves alone.
    for (std::size_t i = *at; i < out.size() && out[i] != 0; i += 1 + static_cast<unsigned char>(out[i]))
        for (std::size_t k = i + 1; k <= i + static_cast<unsigned char>(out[i]) && k < out.size(); ++k)
            out[k] = ascii_lower(out[k]);
    return out;
}

// The ttl and cache-flush bit are left out, so a record repeated with another lifetime still
// counts as the same.
bool DnsRecord::same_as(const DnsRecord& other) const {
    return type == other.type && klass == other.klass && ascii_iequal(name, other.name) &&
           canonical_data() == other.canonical_data();
}

std::optional<DnsMessage> parse_dns_message(std::string_view packet) {
    Reader r(packet);
    DnsMessage m;
    m.id = r.u16();
    m.flags = r.u16();
    // The four counts are read in packet order, and the sections below must be read in that order
    // too.
    const unsigned qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
    if (!r.ok()) return std::nullopt;
    for (unsigned i = 0; i < qd; ++i) {
        DnsQuestion q;
        q.name = r.name();
        q.type = r.u16();
        const std::uint16_t klass = r.u16();
        q.klass = klass & ~kTopBit;
        q.unicast_response = (klass & kTopBit) != 0;
        if (!r.ok()) return std::nullopt;
        m.questions.push_back(std::move(q));
    }
    for (auto [count, section] : {std::pair{an, &m.answers}, {ns, &m.authorities}, {ar, &m.additionals}}) {
        for (unsigned i = 0; i < count; ++i) {
            DnsRecord rec;
            // One bad record rejects the whole packet, including the records already read.
            if (!read_record(r, rec)) return std::nullopt;
            section->push_back(std::move(rec));
        }
    }
    return m;
}

// The counts come from the vectors' sizes, so callers fill only the sections.
std::string write_dns_message(const DnsMessage& m) {
    std::string out;
    put16(out, m.id);
    put16(out, m.flags);
    put16(out, static_cast<std::uint16_t>(m.questions.size()));
    put16(out, static_cast<std::uint16_t>(m.answers.size()));
    put16(out, static_cast<std::uint16_t>(m.authorities.size()));
    put16(out, static_cast<std::uint16_t>(m.additionals.size()));
    for (const auto& q : m.questions) {
        append_dns_name(out, q.name);
        put16(out, q.type);
        put16(out, static_cast<std::uint16_t>(q.klass | (q.unicast_response ? kTopBit : 0)));
    }
    for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
        for (const auto& rec : *section) write_record(out, rec);
    return out;
}

}  // namespace velk::discovery
