/*
 * Builds the API reply envelope. Both writeJSON overloads go through write, which emits "code",
 * then "data" only when a value is given, then "msg". It also sets the JSON content type and
 * leaves the status untouched.
 */
#include "http/envelope.h"

#include "core/json_writer.h"

namespace nb {

static void write(Reply& reply, int code, std::string_view msg, const RawJson* data) {
  JsonWriter w;
  w.beginObject().key("code").integer(code);
  if (data) w.key("data").raw(data->text);
  w.key("msg").string(msg).endObject();
  reply.setHeader("Content-Type", "application/json");
  reply.body = w.take();
}

void writeJSON(Reply& reply, int code, std::string_view msg) { write(reply, code, msg, nullptr); }

void writeJSON(Reply& reply, int code, std::string_view msg, const RawJson& data) {
  write(reply, code, msg, &data);
}

}  // namespace nb
