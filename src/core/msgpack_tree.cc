// MessagePack bytes -> DocTree (every length is checked against the buffer
// before it is trusted), and the direct reader of the common batch frame.
#include <msgpuck.h>

#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "core/decode.h"
#include "core/decode_tree.h"
#include "core/utf8.h"

namespace zilk::core {
namespace {

using K = Node::Kind;

constexpr int kMaxDepth = 1024;

// ---------------------------------------------------------------------------
// MessagePack bytes -> tree (every length is checked against the buffer
// before it is trusted)

struct MsgpackBuilder {
  const char* end;
  std::string err;

  bool fail(std::string msg) {
    err = std::move(msg);
    return false;
  }
  bool truncated() { return fail("unexpected end of MessagePack data"); }

  bool build(const char*& p, Node& out, int depth) {
    if (p >= end) return truncated();
    const auto marker = static_cast<unsigned char>(*p);
    if (marker == 0xc1) return fail("invalid MessagePack marker 0xc1");
    switch (mp_typeof(*p)) {
      case MP_NIL:
        if (mp_check_nil(p, end) > 0) return truncated();
        mp_decode_nil(&p);
        out.kind = K::Null;
        return true;
      case MP_BOOL:
        if (mp_check_bool(p, end) > 0) return truncated();
        out.kind = K::Bool;
        out.b = mp_decode_bool(&p);
        return true;
      case MP_UINT:
        if (mp_check_uint(p, end) > 0) return truncated();
        out.kind = K::Uint;
        out.u = mp_decode_uint(&p);
        return true;
      case MP_INT: {
        if (mp_check_int(p, end) > 0) return truncated();
        out.set_int(mp_decode_int(&p));
        return true;
      }
      case MP_FLOAT:
        if (mp_check_float(p, end) > 0) return truncated();
        out.kind = K::Float;
        out.f = mp_decode_float(&p);
        return true;
      case MP_DOUBLE:
        if (mp_check_double(p, end) > 0) return truncated();
        out.kind = K::Float;
        out.f = mp_decode_double(&p);
        return true;
      case MP_STR: {
        if (mp_check_strl(p, end) > 0) return truncated();
        const uint32_t len = mp_decode_strl(&p);
        if (len > static_cast<size_t>(end - p)) return truncated();
        out.kind = K::Str;
        out.s = std::string_view(p, len);
        p += len;
        if (!is_valid_utf8(out.s)) return fail("invalid UTF-8 in MessagePack string");
        return true;
      }
      case MP_BIN: {
        if (mp_check_binl(p, end) > 0) return truncated();
        const uint32_t len = mp_decode_binl(&p);
        if (len > static_cast<size_t>(end - p)) return truncated();
        out.kind = K::Bin;
        out.s = std::string_view(p, len);
        p += len;
        return true;
      }
      case MP_ARRAY: {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (mp_check_array(p, end) > 0) return truncated();
        const uint32_t n = mp_decode_array(&p);
        if (n > static_cast<size_t>(end - p)) return truncated();  // each element takes a byte
        out.kind = K::Array;
        out.items.resize(n);
        for (uint32_t i = 0; i < n; ++i)
          if (!build(p, out.items[i], depth + 1)) return false;
        return true;
      }
      case MP_MAP: {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded");
        if (mp_check_map(p, end) > 0) return truncated();
        const uint32_t n = mp_decode_map(&p);
        if (2 * static_cast<uint64_t>(n) > static_cast<uint64_t>(end - p)) return truncated();
        out.kind = K::Map;
        out.items.resize(2 * static_cast<size_t>(n));
        for (size_t i = 0; i < out.items.size(); ++i)
          if (!build(p, out.items[i], depth + 1)) return false;
        return true;
      }
      default:
        return fail("unsupported MessagePack extension type");
    }
  }
};



// The shape a training client sends for nearly every event:
//   {"type": "METRICS_BATCH", "data": {step, epoch, phase, values}[, "time": t]}
// with string keys, unsigned integers and float values. This reads it
// without building a tree; anything else (other shapes, other encodings,
// any error) returns nothing and goes through the general decoder, which
// also produces the error messages.
class FastBatchReader {
 public:
  explicit FastBatchReader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::optional<Event> read() {
    static_assert(kEventTags[1] == "METRICS_BATCH");
    // The envelope in its shortest encoding, as clients write it, is taken
    // in one comparison; any other encoding of it is read item by item.
    static constexpr char kEnvelope[] = "\x82\xa4type\xadMETRICS_BATCH\xa4"
                                        "data\x84";
    constexpr size_t kEnvelopeLen = sizeof kEnvelope - 1;
    // A third key, after the content, can only be the time. (Kept in the
    // reader, not in a register the loop over the values would want.)
    if (end_ - p_ >= static_cast<std::ptrdiff_t>(kEnvelopeLen) &&
        std::memcmp(p_ + 1, kEnvelope + 1, kEnvelopeLen - 1) == 0 && (p_[0] == '\x82' || p_[0] == '\x83')) {
      timed_ = p_[0] == '\x83';
      p_ += kEnvelopeLen;
    } else {
      const int64_t keys = map_len();
      if ((keys != 2 && keys != 3) || !key("type") || !key("METRICS_BATCH") || !key("data")) return std::nullopt;
      timed_ = keys == 3;
      if (map_len() != 4) return std::nullopt;
    }
    MetricsBatch b;
    unsigned seen = 0;
    for (int i = 0; i < 4; ++i) {
      std::string_view k;
      if (!field_name(k)) return std::nullopt;
      unsigned bit;
      if (equals(k, "step")) {
        bit = 1;
        if (!uint(UINT64_MAX, b.step)) return std::nullopt;
      } else if (equals(k, "epoch")) {
        bit = 2;
        uint64_t e;
        if (!uint(UINT32_MAX, e)) return std::nullopt;
        b.epoch = static_cast<uint32_t>(e);
      } else if (equals(k, "phase")) {
        bit = 4;
        std::string_view name;
        if (!str(name)) return std::nullopt;
        const auto phase = from_wire_name<Phase>(name);
        if (!phase) return std::nullopt;
        b.phase = *phase;
      } else if (equals(k, "values")) {
        bit = 8;
        if (!values(b.values)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      if (seen & bit) return std::nullopt;
      seen |= bit;
    }
    if (!timed_) return Event(std::move(b));
    return with_time(std::move(b));
  }

 private:
  // The batch with the time that follows it.
  [[gnu::noinline]] std::optional<Event> with_time(MetricsBatch b) {
    double t;
    if (!key("time") || !number(t)) return std::nullopt;
    std::optional<Event> e(std::in_place, std::move(b));
    e->set_time(t);  // one that cannot be a time is none, as in decode_event
    return e;
  }

  int64_t map_len() {
    if (p_ >= end_ || mp_typeof(*p_) != MP_MAP || mp_check_map(p_, end_) > 0) return -1;
    return mp_decode_map(&p_);
  }
  bool str(std::string_view& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_STR || mp_check_strl(p_, end_) > 0) return false;
    const uint32_t len = mp_decode_strl(&p_);
    if (len > static_cast<size_t>(end_ - p_)) return false;
    out = std::string_view(p_, len);
    p_ += len;
    return true;
  }
  // The L <= 8 bytes at p as one word, put together in registers from
  // loads of 4, 2 and 1 bytes. (Copied into a zeroed word in memory, they
  // would be read back by a wider load than the stores that wrote them,
  // which waits for those stores to complete.)
  template <size_t L>
  static uint64_t word(const char* p) {
    static_assert(L <= 8);
    if constexpr (L == 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      return x;
    } else if constexpr (L >= 4) {
      uint32_t x;
      std::memcpy(&x, p, 4);
      return x | word<L - 4>(p + 4) << 32;
    } else if constexpr (L >= 2) {
      uint16_t x;
      std::memcpy(&x, p, 2);
      return x | word<L - 2>(p + 2) << 16;
    } else if constexpr (L == 1) {
      return static_cast<uint8_t>(*p);
    } else {
      return 0;
    }
  }
  // Equal to a text known when compiling: a size test and a comparison of
  // that fixed size, both inline (texts of up to eight bytes as one word,
  // the text's own folded to a constant: a memcmp of a few bytes is left a
  // call).
  template <size_t N>
  static bool equals(std::string_view k, const char (&text)[N]) {
    if (k.size() != N - 1) return false;
    if constexpr (N - 1 <= 8) {
      return word<N - 1>(k.data()) == word<N - 1>(text);
    } else {
      return std::memcmp(k.data(), text, N - 1) == 0;
    }
  }
  // A field name: one of the four as a fixstr is told by its first bytes;
  // others are read as any string.
  bool field_name(std::string_view& out) {
    if (end_ - p_ >= 7) {
      const auto len = static_cast<size_t>(static_cast<uint8_t>(*p_) - 0xa0);
      if (len >= 4 && len <= 6) {
        out = std::string_view(p_ + 1, len);
        p_ += 1 + len;
        return true;
      }
    }
    return str(out);
  }
  template <size_t N>
  bool key(const char (&want)[N]) {
    std::string_view k;
    return str(k) && equals(k, want);
  }
  bool uint(uint64_t max, uint64_t& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_UINT || mp_check_uint(p_, end_) > 0) return false;
    out = mp_decode_uint(&p_);
    return out <= max;
  }
  bool number(double& out) {
    if (p_ >= end_) return false;
    switch (mp_typeof(*p_)) {
      case MP_DOUBLE:
        if (mp_check_double(p_, end_) > 0) return false;
        out = mp_decode_double(&p_);
        return true;
      case MP_FLOAT:
        if (mp_check_float(p_, end_) > 0) return false;
        out = mp_decode_float(&p_);
        return true;
      case MP_UINT: {
        uint64_t u;
        if (!uint(UINT64_MAX, u)) return false;
        out = static_cast<double>(u);
        return true;
      }
      default: return false;
    }
  }
  bool values(std::vector<std::pair<MetricId, double>>& out) {
    if (p_ >= end_ || mp_typeof(*p_) != MP_ARRAY || mp_check_array(p_, end_) > 0) return false;
    const uint32_t n = mp_decode_array(&p_);
    if (n > static_cast<size_t>(end_ - p_)) return false;
    out.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      // Nearly every pair is [positive fixint, float 64]: 0x92, the id,
      // 0xcb and the value's eight bytes, big-endian.
      if (end_ - p_ >= 11 && static_cast<uint8_t>(p_[0]) == 0x92 && static_cast<uint8_t>(p_[1]) < 0x80 &&
          static_cast<uint8_t>(p_[2]) == 0xcb) {
        uint64_t bits;
        std::memcpy(&bits, p_ + 3, sizeof bits);
        if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
        out.emplace_back(MetricId{static_cast<uint16_t>(p_[1])}, std::bit_cast<double>(bits));
        p_ += 11;
        continue;
      }
      if (p_ >= end_ || mp_typeof(*p_) != MP_ARRAY || mp_check_array(p_, end_) > 0) return false;
      if (mp_decode_array(&p_) != 2) return false;
      uint64_t id;
      double v;
      if (!uint(0xffff, id) || !number(v)) return false;
      out.emplace_back(MetricId{static_cast<uint16_t>(id)}, v);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  bool timed_ = false;
};

}  // namespace

Result<Event> event_from_msgpack(std::string_view bytes, EventReadOptions opts) {
  if (opts.fast_path) {
    if (auto fast = FastBatchReader(bytes).read()) return std::move(*fast);
  }
  DocTree t;
  t.msgpack = true;
  MsgpackBuilder b{bytes.data() + bytes.size(), {}};
  const char* p = bytes.data();
  if (!b.build(p, t.root, 0)) return ZilkError::json(b.err);
  return decode_event(t, opts);
}

}  // namespace zilk::core
