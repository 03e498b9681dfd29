/*
 * Parses JSON without exceptions and maps object members to fixed field indexes. forEachField
 * tries an exact name match over all fields before falling back to foldEqual, which compares UTF-8
 * texts rune by rune after lowering ASCII and two non-ASCII letters. The read helpers then copy a
 * member into a caller's field only when its JSON type fits, and they treat null as success.
 */
#include "json_reader.h"

#include <cctype>

#include "utf8.h"

namespace nb {

std::optional<Json> parseJson(std::string_view text) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing; the null
  // callback means no filtering.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

namespace {
char32_t foldRune(char32_t r) {
  // Only ASCII is lowered here, and the r < 0x80 guard keeps tolower within its defined range.
  if (r < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(r)));
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}
}  // namespace

bool foldEqual(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, la] = decodeUtf8(a);
    auto [rb, lb] = decodeUtf8(b);
    // Undecodable bytes are compared as raw bytes, one at a time, since decodeUtf8 reports length
    // 1 for them.
    if (ra == kInvalidRune || rb == kInvalidRune) {
      if (a[0] != b[0]) return false;
    } else if (foldRune(ra) != foldRune(rb)) {
      return false;
    }
    a.remove_prefix(la);
    b.remove_prefix(lb);
  }
  // Both texts must run out together: "ab" against "abc" leaves b non-empty and fails.
  return a.empty() && b.empty();
}

void forEachField(const Json& obj, std::span<const std::string_view> fields,
                  const std::function<void(size_t, const Json&)>& fn) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    std::optional<size_t> match;
    // Two passes let an exact match beat an earlier fold match. For key "NAME" with fields
    // {"Name","NAME"}, index 1 wins.
    for (size_t i = 0; i < fields.size() && !match; ++i)
      if (fields[i] == k) match = i;
    for (size_t i = 0; i < fields.size() && !match; ++i)
      if (foldEqual(fields[i], k)) match = i;
    // Members matching no field are skipped, and duplicates call fn once each in document order.
    if (match) fn(*match, it.value());
  }
}

bool readString(const Json& v, std::string& dst) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  dst = v.get_ref<const std::string&>();
  return true;
}

bool readInt(const Json& v, int64_t& dst) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // Values above INT64_MAX, such as 18446744073709551615, fail instead of wrapping to a negative
    // number.
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    dst = static_cast<int64_t>(u);
    return true;
  }
  // Floats such as 12.5 or 1e3 are neither integer kind, so they fail.
  if (!v.is_number_integer()) return false;
  dst = v.get<int64_t>();
  return true;
}

bool readBool(const Json& v, bool& dst) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  dst = v.get<bool>();
  return true;
}

bool readStringList(const Json& v, std::optional<std::vector<std::string>>& dst) {
  if (v.is_null()) {
    dst.reset();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  for (const auto& e : v) {
    // One non-string element fails the whole list and leaves dst untouched, because the list is
    // built aside first.
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  dst = std::move(list);
  return true;
}

bool readStringList(const Json& v, std::vector<std::string>& dst) {
  std::optional<std::vector<std::string>> tmp;
  if (!readStringList(v, tmp)) return false;
  // This form turns null into an empty list, since a plain vector cannot express absence.
  dst = tmp ? std::move(*tmp) : std::vector<std::string>{};
  return true;
}

}  // namespace nb
