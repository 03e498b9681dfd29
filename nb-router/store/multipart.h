// A streaming reader of multipart/form-data bodies: part data is handed out
// as it arrives, so an upload never has to fit in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "error.h"

namespace nb {

using BodyRead = std::function<Result<size_t>(char* buf, size_t len)>;

struct MultipartPart {
  std::string name;      // the form field
  std::string filename;  // base name of the file as sent; empty for plain fields
};

// The boundary of a "multipart/form-data; boundary=..." content type.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  // limit: the most body bytes read in all; more is an error.
  MultipartReader(std::string boundary, BodyRead read, uint64_t limit);

  // The next part's headers; nullopt after the closing boundary. Skips what
  // is left of the current part.
  Result<std::optional<MultipartPart>> nextPart();

  // Data of the current part; 0 at its end.
  Result<size_t> read(char* buf, size_t len);

 private:
  Result<void> fill(size_t want);  // until buf_ holds want bytes or the body ends
  // Position of the first real boundary in buf_ at or after from, or npos. A
  // delimiter counts only when "--" or a line end (after optional blanks)
  // follows it; anything else is part data.
  Result<size_t> findBoundary(size_t from);

  std::string delim_;  // "\r\n--" + boundary
  BodyRead readBody_;
  uint64_t limit_;
  uint64_t consumed_ = 0;
  std::string buf_;
  bool eof_ = false;
  bool started_ = false;
  bool inPart_ = false;
  bool done_ = false;
};

}  // namespace nb
