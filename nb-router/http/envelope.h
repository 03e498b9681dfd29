// The JSON reply envelope {"code":..,"data":..,"msg":..} of every API handler.
#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace nb {

// A value already encoded by a compact JsonWriter.
struct RawJson {
  std::string text;
};

// Without data the envelope has only "code" and "msg".
void writeJSON(Reply& reply, int code, std::string_view msg);
void writeJSON(Reply& reply, int code, std::string_view msg, const RawJson& data);

}  // namespace nb
