/*
 * Turns the XML property list of a plug-in bundle into a BundleDescription and looks up factory
 * functions in it. read_bundle_description loads the file and hands its text to
 * parse_bundle_description, which checks the outer structure and then walks the top-level
 * dictionary with for_each_entry, using the same walk for the nested factory and type
 * dictionaries. The result holds copied strings, so the XML document is freed on return. Unknown
 * keys and values of an unexpected element type are passed over; a missing executable name is an
 * error. UUID texts are stored as written and compared by value at lookup.
 */
#include "platform/audioserver/bundle_description.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "platform/corefoundation/cf_string.h"
#include "platform/corefoundation/cf_uuid.h"

namespace orvena::audioserver {

namespace {

struct XmlDocumentDeleter {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocumentDeleter>;

bool is_element(const xmlNode* node, const char* name) {
  return node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// libxml2 returns a newly allocated copy of the content, which must be released with xmlFree once
// it is in the string. No content gives an empty string.
std::string text_of(const xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

// Skips the text nodes that the whitespace between elements produces, so callers see neighbouring
// elements as adjacent.
const xmlNode* next_element(const xmlNode* node) {
  for (node = node->next; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) return node;
  }
  return nullptr;
}

const xmlNode* first_element(const xmlNode* parent) {
  for (const xmlNode* node = parent->children; node != nullptr; node = node->next) {
    if (node->type == XML_ELEMENT_NODE) return node;
  }
  return nullptr;
}

// Calls `visit(key, value)` for each <key> of a <dict> and the element after it.
template <class Visit>
void for_each_entry(const xmlNode* dict, Visit visit) {
  for (const xmlNode* key = first_element(dict); key != nullptr; key = next_element(key)) {
    if (!is_element(key, "key")) continue;
    const xmlNode* value = next_element(key);
    // A key at the end of the dictionary with no element after it is dropped without a call to
    // `visit`.
    if (value == nullptr) return;
    visit(text_of(key), value);
    // Steps onto the value, so the loop's advance lands on the next key and a value is not taken
    // for a key itself.
    key = value;
  }
}

// Text that yields no UUID equals nothing, not even an identical text. The Create functions hand
// over ownership, so whatever was created is released on the way out, including after a partial
// failure.
bool same_uuid(const std::string& a, const std::string& b) {
  const CFStringRef text_a = CFStringCreateWithCString(kCFAllocatorDefault, a.c_str(), kCFStringEncodingUTF8);
  const CFStringRef text_b = CFStringCreateWithCString(kCFAllocatorDefault, b.c_str(), kCFStringEncodingUTF8);
  const CFUUIDRef uuid_a = text_a != nullptr ? CFUUIDCreateFromString(kCFAllocatorDefault, text_a) : nullptr;
  const CFUUIDRef uuid_b = text_b != nullptr ? CFUUIDCreateFromString(kCFAllocatorDefault, text_b) : nullptr;
  const bool same = uuid_a != nullptr && uuid_b != nullptr && CFEqual(uuid_a, uuid_b);
  for (CFTypeRef object : {CFTypeRef(text_a), CFTypeRef(text_b), CFTypeRef(uuid_a), CFTypeRef(uuid_b)}) {
    if (object != nullptr) CFRelease(object);
  }
  return same;
}

}  // namespace

// Follows the order of the property list. A factory UUID without a function is skipped, and when a
// matching type yields none at all, the search goes on to later entries of the same type.
std::optional<std::string> BundleDescription::factory_function_for_type(const std::string& type_uuid) const {
  for (const auto& [type, factory_uuids] : types) {
    if (!same_uuid(type, type_uuid)) continue;
    for (const auto& factory_uuid : factory_uuids) {
      for (const auto& [uuid, function] : factories) {
        if (same_uuid(uuid, factory_uuid)) return function;
      }
    }
  }
  return std::nullopt;
}

Expected<BundleDescription> read_bundle_description(const std::filesystem::path& info_plist) {
  std::ifstream file(info_plist, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  if (!file || file.bad()) return Error("Not an XML property list: " + info_plist.string());
  return parse_bundle_description(text.str(), info_plist.string());
}

Expected<BundleDescription> parse_bundle_description(std::string_view xml, const std::string& name) {
  // xmlReadMemory takes the length as an int, so a larger text has to be turned away before the
  // cast below.
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error("Not an XML property list: " + name);
  }
  // No network and no external entities: the file describes itself.
  XmlDocument document(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!document) return Error("Not an XML property list: " + name);
  const xmlNode* root = xmlDocGetRootElement(document.get());
  const xmlNode* dict = root != nullptr && is_element(root, "plist") ? first_element(root) : nullptr;
  if (dict == nullptr || !is_element(dict, "dict")) {
    return Error("Property list has no top-level dictionary: " + name);
  }

  BundleDescription description;
  for_each_entry(dict, [&](const std::string& key, const xmlNode* value) {
    // The assignments overwrite, so if a key is repeated the last string wins; repeated factory
    // and type dictionaries add their entries instead.
    if (key == "CFBundleExecutable" && is_element(value, "string")) description.executable = text_of(value);
    if (key == "CFBundleVersion" && is_element(value, "string")) description.version = text_of(value);
    if (key == "CFPlugInFactories" && is_element(value, "dict")) {
      for_each_entry(value, [&](const std::string& uuid, const xmlNode* function) {
        if (is_element(function, "string")) description.factories.emplace_back(uuid, text_of(function));
      });
    }
    if (key == "CFPlugInTypes" && is_element(value, "dict")) {
      for_each_entry(value, [&](const std::string& type, const xmlNode* list) {
        if (!is_element(list, "array")) return;
        std::vector<std::string> factory_uuids;
        for (const xmlNode* item = first_element(list); item != nullptr; item = next_element(item)) {
          if (is_element(item, "string")) factory_uuids.push_back(text_of(item));
        }
        description.types.emplace_back(type, std::move(factory_uuids));
      });
    }
  });
  // An empty <string> for the executable is rejected in the same way as an absent key.
  if (description.executable.empty()) return Error("Bundle names no executable: " + name);
  return description;
}

}  // namespace orvena::audioserver
