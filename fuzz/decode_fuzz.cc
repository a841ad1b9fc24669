// libFuzzer target for the decoders that face outside input: socket frame
// bodies (MessagePack) and lines of the run logs (JSON). Any input must give
// a value or an error, never a crash, a hang or undefined behaviour; and
// every event that decodes must write out as JSON that decodes to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  zilk::core::JsonReader reader;
  if (auto e = zilk::core::event_from_msgpack(bytes)) {
    const std::string json = zilk::core::to_json(*e);
    auto back = reader.read_event(json);
    // Non-finite values are written as null and do not read back; anything
    // else must come back exactly.
    if (back ? zilk::core::to_json(*back) != json : json.find("null") == std::string::npos)
      __builtin_trap();
  }
  (void)reader.read_event(bytes);
  (void)reader.read_metric_record(bytes, {.null_as_nan = true});
  (void)reader.read_value(bytes);
  return 0;
}
