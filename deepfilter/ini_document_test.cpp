/*
 * Feeds small configuration texts to IniDocument::parse and checks the values found, the exact
 * error messages and the lookup among 200 sections. The first two tests are tables of cases run in
 * a loop, with SCOPED_TRACE showing the text of the case that failed. A lookup takes two steps,
 * section and then key, and a null pointer at either step means that the name is absent.
 */
#include "deepfilter/ini_document.h"

#include <gtest/gtest.h>

namespace orvena::deepfilter {
namespace {

TEST(IniDocument, ReadsSectionsKeysAndValues) {
  struct Case {
    const char* text;
    const char* section;
    const char* key;
    const char* value;  // nullptr: absent
  };
  const Case cases[] = {
      {"[df]\nsr = 48000\n", "df", "sr", "48000"},
      {"[df]\r\nsr=48000\r\n", "df", "sr", "48000"},
      {"[ df ]\n  sr   =   48000  \n", "df", "sr", "48000"},
      {"[df]\nsr: 48000\n", "df", "sr", "48000"},
      {"[train]\ndevice = \n", "train", "device", ""},
      {"[train]\nsnrs = -100,-5,0,5\n", "train", "snrs", "-100,-5,0,5"},
      {"[train]\nsched = 0/16,2/24\n", "train", "sched", "0/16,2/24"},
      {"[df]\nSR = 1\n", "df", "sr", nullptr},
      {"[DF]\nsr = 1\n", "df", "sr", nullptr},
      {"; comment\n# another\n\n[df]\n; sr = 1\nsr = 2\n", "df", "sr", "2"},
      {"[df]\nsr = 1\nsr = 2\n", "df", "sr", "2"},
      {"[df]\nsr = 1\n[other]\n[df]\nhop = 3\n", "df", "sr", "1"},
      {"[df]\nsr = 1\n[other]\n[df]\nhop = 3\n", "df", "hop", "3"},
      {"top = level\n", "", "top", "level"},
      {"[q]\nv = \"quoted value \"\n", "q", "v", "quoted value "},
      {"[q]\nv = 'single'\n", "q", "v", "single"},
      {"[q]\nv = a\"=;\"b\n", "q", "v", "a=;b"},
      {"[q]\nv = tab\\there\n", "q", "v", "tab\there"},
      {"[q]\nv = \\x00e9\n", "q", "v", "\xc3\xa9"},
      {"[q]\nv = a\\=b\\;c\\\\\n", "q", "v", "a=b;c\\"},
      {"[q]\nk\\:ey = v\n", "q", "k:ey", "v"},
      {"[q]\nv = first \\\n  second\n", "q", "v", "first   second"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = IniDocument::parse(c.text);
    // ASSERT leaves the whole test, so cases after a failing one are not run; going on would
    // dereference a result that holds no document.
    ASSERT_TRUE(doc) << doc.error().chain();
    const IniSection* section = doc->section(c.section);
    // A missing section and a missing key both end as null here: the "SR" case has its section but
    // not the key, the "DF" case lacks the section itself.
    const std::string* value = section != nullptr ? section->get(c.key) : nullptr;
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      // Null and empty are kept apart: "device = " must give a present key with an empty value.
      ASSERT_NE(value, nullptr);
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(IniDocument, MalformedTextIsAnErrorNamingTheLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[df]\nno separator here\n", "config line 2: expected '=' or ':' after the key"},
      {"[df\nsr = 1\n", "config line 1: unclosed section name"},
      {"[df] tail\n", "config line 1: text after the section name"},
      {"[df]\n\nv = \"open\n", "config line 3: unclosed quote"},
      {"[df]\nv = \\q\n", "config line 2: unknown escape \\q"},
      {"[df]\nv = \\x12\n", "config line 2: \\x needs four hexadecimal digits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = IniDocument::parse(c.text);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), c.message);
  }
}

// Sections and keys are indexed by name: every one of many stays reachable,
// a section given twice gathers its keys and a repeated key keeps the last value.
TEST(IniDocument, ManySectionsAndKeysStayReachable) {
  std::string text;
  for (int s = 0; s < 200; ++s) {
    text += "[s" + std::to_string(s) + "]\n";
    // Each value is different, for example 305 for k5 of s3, so a lookup that lands in the wrong
    // section or on the wrong key shows.
    for (int k = 0; k < 20; ++k) text += "k" + std::to_string(k) + " = " + std::to_string(s * 100 + k) + "\n";
  }
  // s7 comes back after s199: its k3 changes from 703 to "again" and extra becomes its 21st key,
  // while the section count stays 200.
  text += "[s7]\nk3 = again\nextra = 1\n";
  auto doc = IniDocument::parse(text);
  ASSERT_TRUE(doc) << doc.error().chain();
  EXPECT_EQ(doc->section_count(), 200u);
  for (int s = 0; s < 200; ++s) {
    const IniSection* section = doc->section("s" + std::to_string(s));
    ASSERT_NE(section, nullptr) << s;
    for (int k = 0; k < 20; ++k) {
      const std::string* value = section->get("k" + std::to_string(k));
      ASSERT_NE(value, nullptr) << s << " " << k;
      EXPECT_EQ(*value, s == 7 && k == 3 ? "again" : std::to_string(s * 100 + k));
    }
  }
  EXPECT_EQ(doc->section("s7")->size(), 21u);
  EXPECT_EQ(*doc->section("s7")->get("extra"), "1");
  EXPECT_EQ(doc->section("s200"), nullptr);
}

TEST(IniDocument, EmptyTextIsAnEmptyDocument) {
  auto doc = IniDocument::parse("");
  ASSERT_TRUE(doc);
  // Without a key before the first section, not even the unnamed section "" may be created.
  EXPECT_TRUE(doc->empty());
  EXPECT_EQ(doc->section("df"), nullptr);
}

}  // namespace
}  // namespace orvena::deepfilter
