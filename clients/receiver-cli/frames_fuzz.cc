// Fuzz target for the inbound frame decoder. With clang it is a libFuzzer target; built with
// FERRYPAD_FUZZ_REPLAY it is a plain program that runs the files named on its command line
// (a crash corpus, for instance) through the same checks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "clients/receiver-cli/frames.h"
#include "shared/base/utf8.h"

namespace {

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    if (base::DecodeRune(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto [frame, err] = agent::decodeInboundFrame(payload);
  if (err) return 0;
  // Decoded text is always valid UTF-8: bad bytes and lone surrogates became U+FFFD.
  if (!validUTF8(frame.Type) || !validUTF8(frame.Body)) std::abort();
  // Surrounding JSON white space never changes a decoded frame.
  auto [again, err2] = agent::decodeInboundFrame(" " + std::string(payload) + "\n");
  if (err2 || again.Type != frame.Type || again.DeliveryID != frame.DeliveryID || again.Body != frame.Body) {
    std::abort();
  }
  return 0;
}

#ifdef FERRYPAD_FUZZ_REPLAY
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
    const std::string s = content.str();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  std::printf("ran %d inputs\n", argc - 1);
  return 0;
}
#endif
