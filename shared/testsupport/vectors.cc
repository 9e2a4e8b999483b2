/*
 * Loads test cases from a tab-separated file: ReadVectors reads it whole, skips the header and
 * passes each field through Decode. A missing or empty file, an unknown escape or a bad hex digit
 * throws instead of yielding a wrong row.
 */
#include "shared/testsupport/vectors.h"

#include <sstream>
#include <stdexcept>

#include "shared/base/strings.h"
#include "shared/testsupport/testsupport.h"

namespace testsupport {
namespace {

int HexValue(char c) {
  const int v = base::HexValue(c);
  // Uppercase digits are refused, so a hex escape has one spelling in the files.
  if (v < 0 || (c >= 'A' && c <= 'F')) throw std::runtime_error("bad hex digit in vector");
  return v;
}

std::string Decode(const std::string& f) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '\\' || i + 1 >= f.size()) {
      out.push_back(f[i]);
      continue;
    }
    const char e = f[++i];
    switch (e) {
      case '\\': out.push_back('\\'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 'x':
        out.push_back(static_cast<char>(HexValue(f[i + 1]) * 16 + HexValue(f[i + 2])));
        i += 2;
        break;
      default: throw std::runtime_error("bad escape in vector");
    }
  }
  return out;
}

}  // namespace

std::vector<VectorRow> ReadVectors(const std::string& file) {
  const std::string text = ReadFile(std::string(FERRYPAD_SOURCE_DIR) + "/testdata/" + file);
  if (text.empty()) throw std::runtime_error("missing vector file " + file);
  std::vector<VectorRow> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // header
  for (int n = 2; std::getline(in, line); ++n) {
    VectorRow row;
    row.line = n;
    std::size_t start = 0;
    while (true) {
      const std::size_t tab = line.find('\t', start);
      // Splitting comes before decoding, so an escaped \t becomes a tab inside its field without
      // dividing it.
      row.fields.push_back(Decode(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace testsupport
