// Reads the tab-separated test vectors in testdata/: one case per line after the header,
// fields escaped with \\ \t \n \r and \xNN.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct VectorRow {
  int line = 0;
  std::vector<std::string> fields;  // decoded
};

std::vector<VectorRow> ReadVectors(const std::string& file);

}  // namespace testsupport
