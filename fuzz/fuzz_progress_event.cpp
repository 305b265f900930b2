// Every progress event, whatever its texts hold, is written as one line of
// JSON that reads back to the same keys and values, and in exactly the form a
// strict compact JSON writer gives: keys ascending, no blanks, the same
// escapes, UTF-8 left as it is.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "fuzz_check.hpp"
#include "progress/json_event.hpp"

namespace {

// Event texts are always valid UTF-8: paths and child output are decoded
// lossily before they reach an event.
std::string text(FuzzedDataProvider& input) { return lumbra::decode_utf8_lossy(input.ConsumeRandomLengthString(64)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  lumbra::JsonEvent event;
  nlohmann::json expected = nlohmann::json::object();
  const int members = input.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < members; ++i) {
    const std::string key = text(input);
    switch (input.ConsumeIntegralInRange(0, 2)) {
      case 0: {
        const std::string value = text(input);
        event[key] = value;
        expected[key] = value;
        break;
      }
      case 1: {
        const auto value = input.ConsumeIntegral<std::uint64_t>();
        event[key] = value;
        expected[key] = value;
        break;
      }
      default: {
        std::vector<std::string> list(input.ConsumeIntegralInRange<std::size_t>(0, 6));
        for (auto& element : list) element = text(input);
        expected[key] = list;
        event[key] = std::move(list);
      }
    }
  }

  const std::string line = lumbra::json_text(event);
  FUZZ_CHECK(!line.empty() && line.back() == '\n');
  FUZZ_CHECK(line.find_first_of("\r\n") == line.size() - 1);
  const std::string body = line.substr(0, line.size() - 1);

  const auto parsed = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed == expected);
  FUZZ_CHECK(parsed.dump() == body);
  return 0;
}
