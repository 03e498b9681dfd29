// Tolerant reading of the daemon's JSON files and request bodies: member names
// match regardless of letter case (an exact match wins), unknown members are
// ignored, and a member of the wrong type leaves its field untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nb {

// Keeps the members in document order, so a later duplicate wins as it would
// for a streaming decoder.
using Json = nlohmann::ordered_json;

// Parses a whole document; nullopt when it is not valid JSON.
std::optional<Json> parseJson(std::string_view text);

// Case-insensitive comparison with simple Unicode folding of the letters that
// fold into ASCII (U+212A KELVIN SIGN to k, U+017F LONG S to s).
bool foldEqual(std::string_view a, std::string_view b);

// Calls fn(field index, value) for each member of obj that names one of the
// fields. obj must be an object.
void forEachField(const Json& obj, std::span<const std::string_view> fields,
                  const std::function<void(size_t, const Json&)>& fn);

// Each returns false and leaves dst as it was when v has another type. A null
// value is not an error: it leaves dst as it was (lists: it empties them).
bool readString(const Json& v, std::string& dst);
bool readInt(const Json& v, int64_t& dst);
bool readBool(const Json& v, bool& dst);
bool readStringList(const Json& v, std::vector<std::string>& dst);
bool readStringList(const Json& v, std::optional<std::vector<std::string>>& dst);

}  // namespace nb
