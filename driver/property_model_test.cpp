// The property model through the real interface table, as the audio server
// loaded it: every (object, selector, scope) row with its presence, size,
// settability and value, then the requests that go wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/driver_test_support.h"
#include "platform/libsystem/dispatch.h"

namespace orvena::driver {
namespace {

using testing::address;
using testing::LoadedDriver;
using platform::four_char_code;
using platform::four_char_text;

// The scope is part of what a row asks, not a detail of it: device 2 lists its stream under kInput
// and kGlobal but answers zero bytes under kOutput.
constexpr auto kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr auto kInput = kAudioObjectPropertyScopeInput;
constexpr auto kOutput = kAudioObjectPropertyScopeOutput;

// What a property answers. Exactly one kind is set.
struct Value {
  // An engaged but empty list differs from an unset one. words({}) means the property exists and
  // answers zero bytes, which expect_value checks, while a Value written as {} has no kind set and
  // would be compared with nothing.
  std::optional<std::vector<UInt32>> words{};  // 4-byte values: ids, codes, flags, lists of them
  std::optional<Float64> real{};
  std::optional<std::string> text{};
  bool format = false;          // the stream format at 48000
  bool ranged_formats = false;  // [44100, 48000] ranged formats
  bool rate_ranges = false;     // [44100, 44100], [48000, 48000]
};

Value words(std::vector<UInt32> values) { return {.words = std::move(values)}; }
Value real(Float64 value) { return {.real = value}; }
Value text(std::string value) { return {.text = std::move(value)}; }

// Size is the full size that GetPropertyDataSize must report, whatever buffer the caller has. For
// text it is 8, the size of the string reference and not of its characters. A row marked settable
// skips the refused write in AnswersPresenceSizeSettabilityAndValue, so its accepted writes need a
// test of their own.
struct Row {
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  AudioObjectPropertyScope scope;
  UInt32 size;
  Value value;
  bool settable = false;
};

// Builds the table of expected answers in three steps: rows for the plug-in and for what differs
// between the streams, then rows shared by both streams, then rows for both devices. The object
// tree it describes is 1 owning devices 2 and 5, with 2 owning stream 3 and 5 owning stream 4. A
// change to that tree touches the owner, owned-object, stream and device-list rows together.
std::vector<Row> property_rows() {
  const Value format{.format = true};
  const Value ranged{.ranged_formats = true};
  std::vector<Row> rows = {
      // The plug-in.
      {1, kAudioObjectPropertyBaseClass, kGlobal, 4, words({kAudioObjectClassID})},
      {1, kAudioObjectPropertyClass, kGlobal, 4, words({kAudioPlugInClassID})},
      {1, kAudioObjectPropertyOwner, kGlobal, 4, words({0})},
      {1, kAudioObjectPropertyManufacturer, kGlobal, 8, text("ORVENA")},
      {1, kAudioObjectPropertyOwnedObjects, kGlobal, 8, words({2, 5})},
      {1, kAudioPlugInPropertyBoxList, kGlobal, 0, words({})},
      {1, kAudioPlugInPropertyDeviceList, kGlobal, 8, words({2, 5})},
      {1, kAudioPlugInPropertyTranslateUIDToBox, kGlobal, 4, words({0})},
      {1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, 4, words({0})},
      {1, kAudioPlugInPropertyResourceBundle, kGlobal, 8, text("")},
      // The streams.
      {3, kAudioObjectPropertyOwner, kGlobal, 4, words({2})},
      {4, kAudioObjectPropertyOwner, kGlobal, 4, words({5})},
      {3, kAudioStreamPropertyDirection, kGlobal, 4, words({1})},
      {4, kAudioStreamPropertyDirection, kGlobal, 4, words({0})},
      {3, kAudioStreamPropertyTerminalType, kGlobal, 4, words({four_char_code("micr")})},
      {4, kAudioStreamPropertyTerminalType, kGlobal, 4, words({four_char_code("spkr")})},
  };
  // Both streams must answer these alike. A format is 40 bytes, one Float64 and eight 4-byte
  // fields. A ranged format adds two Float64 limits for 56 bytes, so the two supported rates make
  // 112.
  for (const AudioObjectID stream : {3u, 4u}) {
    const std::vector<Row> common = {
        {stream, kAudioObjectPropertyBaseClass, kGlobal, 4, words({kAudioObjectClassID})},
        {stream, kAudioObjectPropertyClass, kGlobal, 4, words({kAudioStreamClassID})},
        {stream, kAudioObjectPropertyOwnedObjects, kGlobal, 0, words({})},
        {stream, kAudioStreamPropertyIsActive, kGlobal, 4, words({1}), true},
        {stream, kAudioStreamPropertyStartingChannel, kGlobal, 4, words({1})},
        {stream, kAudioStreamPropertyLatency, kGlobal, 4, words({0})},
        {stream, kAudioStreamPropertyVirtualFormat, kGlobal, 40, format, true},
        {stream, kAudioStreamPropertyPhysicalFormat, kGlobal, 40, format, true},
        {stream, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 112, ranged},
        {stream, kAudioStreamPropertyAvailablePhysicalFormats, kGlobal, 112, ranged},
    };
    rows.insert(rows.end(), common.begin(), common.end());
  }
  // The devices: 2 is the microphone (input), 5 the output.
  for (const AudioObjectID device : {2u, 5u}) {
    const bool mic = device == 2;
    const AudioObjectID stream = mic ? 3 : 4;
    // A list asked for in the device's own direction or globally holds its stream. In the opposite
    // direction the property is still present and succeeds, but is empty. For device 5, listed is
    // kOutput and gives {4}, and excluded is kInput and gives nothing.
    const auto excluded = mic ? kOutput : kInput;
    const auto listed = mic ? kInput : kOutput;
    // Some rows use a direction on purpose: the class is asked for in the input scope and the
    // manufacturer in the output scope, on both devices, so an answer that depended on the global
    // scope or on the device's direction would fail. The 32 bytes of rate ranges are two ranges of
    // 16 bytes each.
    const std::vector<Row> device_rows = {
        {device, kAudioObjectPropertyBaseClass, kGlobal, 4, words({kAudioObjectClassID})},
        {device, kAudioObjectPropertyClass, kInput, 4, words({kAudioDeviceClassID})},
        {device, kAudioObjectPropertyOwner, kGlobal, 4, words({1})},
        {device, kAudioObjectPropertyName, kGlobal, 8, text(mic ? "ORVENA Microphone" : "ORVENA Output")},
        {device, kAudioObjectPropertyManufacturer, kOutput, 8, text("ORVENA")},
        {device, kAudioObjectPropertyOwnedObjects, kGlobal, 4, words({stream})},
        {device, kAudioObjectPropertyOwnedObjects, listed, 4, words({stream})},
        {device, kAudioObjectPropertyOwnedObjects, excluded, 0, words({})},
        {device, kAudioObjectPropertyControlList, kGlobal, 0, words({})},
        {device, kAudioDevicePropertyDeviceUID, kGlobal, 8,
         text(mic ? "com.orvena.microphone.device" : "com.orvena.microphone.output")},
        {device, kAudioDevicePropertyModelUID, kGlobal, 8, text("com.orvena.microphone.model")},
        {device, kAudioDevicePropertyTransportType, kGlobal, 4,
         words({mic ? four_char_code("usb ") : four_char_code("virt")})},
        {device, kAudioDevicePropertyRelatedDevices, kGlobal, 4, words({device})},
        {device, kAudioDevicePropertyClockDomain, kGlobal, 4, words({four_char_code("ORVN")})},
        {device, kAudioDevicePropertyDeviceIsAlive, kGlobal, 4, words({1})},
        {device, kAudioDevicePropertyDeviceIsRunning, kGlobal, 4, words({0})},
        {device, kAudioDevicePropertyIsHidden, kGlobal, 4, words({0})},
        {device, kAudioDevicePropertyZeroTimeStampPeriod, kGlobal, 4, words({16384})},
        {device, kAudioDevicePropertyNominalSampleRate, kGlobal, 8, real(48000.0), true},
        {device, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 32, Value{.rate_ranges = true}},
        {device, kAudioDevicePropertyStreams, kGlobal, 4, words({stream})},
        {device, kAudioDevicePropertyStreams, listed, 4, words({stream})},
        {device, kAudioDevicePropertyStreams, excluded, 0, words({})},
        {device, kAudioDevicePropertyPreferredChannelsForStereo, kInput, 8, words({1, 2})},
        {device, kAudioDevicePropertyPreferredChannelsForStereo, kOutput, 8, words({1, 2})},
        {device, kAudioDevicePropertyDeviceCanBeDefaultDevice, kInput, 4, words({mic ? 1u : 0u})},
        {device, kAudioDevicePropertyDeviceCanBeDefaultDevice, kOutput, 4, words({0})},
        {device, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kInput, 4, words({0})},
        {device, kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kOutput, 4, words({0})},
        {device, kAudioDevicePropertyLatency, kInput, 4, words({0})},
        {device, kAudioDevicePropertyLatency, kOutput, 4, words({0})},
        {device, kAudioDevicePropertySafetyOffset, kInput, 4, words({0})},
        {device, kAudioDevicePropertySafetyOffset, kOutput, 4, words({0})},
    };
    rows.insert(rows.end(), device_rows.begin(), device_rows.end());
  }
  return rows;
}

// Rows that do not exist: HasProperty false and every other call 'who?'.
std::vector<Row> absent_rows() {
  // Size and value are placeholders here, since AbsentRow reads just the object, selector and
  // scope. The rows cover object ids on either side of 1 to 5, selectors that belong to another
  // kind of object, such as a stream format asked of a device, and a selector that no object has.
  std::vector<Row> rows = {
      {0, kAudioObjectPropertyClass, kGlobal, 0, {}},
      {6, kAudioObjectPropertyClass, kGlobal, 0, {}},
      {0, kAudioObjectPropertyName, kGlobal, 0, {}},
      {1, kAudioObjectPropertyName, kGlobal, 0, {}},
      {1, kAudioDevicePropertyNominalSampleRate, kGlobal, 0, {}},
      {3, kAudioObjectPropertyName, kGlobal, 0, {}},
      {4, kAudioObjectPropertyManufacturer, kGlobal, 0, {}},
      {3, kAudioObjectPropertyControlList, kGlobal, 0, {}},
      {3, kAudioDevicePropertyNominalSampleRate, kGlobal, 0, {}},
      {2, kAudioStreamPropertyVirtualFormat, kInput, 0, {}},
      {5, kAudioStreamPropertyDirection, kGlobal, 0, {}},
      {2, four_char_code("zzzz"), kGlobal, 0, {}},
  };
  // These five selectors exist on a device in the input and output scopes, as property_rows lists
  // them, and nowhere else that is tried here. Falling back from an unknown scope to a direction
  // would make these rows fail.
  for (const AudioObjectID device : {2u, 5u}) {
    for (const auto selector : {kAudioDevicePropertyPreferredChannelsForStereo,
                                kAudioDevicePropertyDeviceCanBeDefaultDevice,
                                kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, kAudioDevicePropertyLatency,
                                kAudioDevicePropertySafetyOffset}) {
      rows.push_back({device, selector, kGlobal, 0, {}});
      rows.push_back({device, selector, kAudioObjectPropertyScopePlayThrough, 0, {}});
    }
  }
  return rows;
}

// Googletest accepts only letters, digits and underscores in a parameter name, so other
// characters, such as the # or space a four-character code may hold, become underscores. That can
// make two different selectors look the same, which is why the suites append the row index.
std::string row_name(const Row& row) {
  std::string scope = four_char_text(row.scope);
  std::string name = "object" + std::to_string(row.object) + "_" + four_char_text(row.selector) + "_" + scope;
  for (char& c : name) {
    // The cast matters because isalnum is undefined for a negative char, which a code byte above
    // 127 would be where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Failure messages name the row, not its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row_name(row); }

// Takes the first kind that is set and compares the answer with it. The size is the count the
// driver says it wrote, and it is asserted before the bytes are copied out, so a wrong count
// cannot overrun the local value. A failed assertion leaves this helper only; the calling test
// carries on. The copies use memcpy because the data is a plain byte buffer.
void expect_value(const Value& expected, const std::vector<std::uint8_t>& data, UInt32 size) {
  if (expected.words) {
    // For the device list {2, 5} the size must be 8, and both the ids and their order must match.
    ASSERT_EQ(size, expected.words->size() * 4);
    std::vector<UInt32> actual(expected.words->size());
    std::memcpy(actual.data(), data.data(), size);
    EXPECT_EQ(actual, *expected.words);
  } else if (expected.real) {
    ASSERT_EQ(size, 8u);
    Float64 actual;
    std::memcpy(&actual, data.data(), 8);
    EXPECT_EQ(actual, *expected.real);
  } else if (expected.text) {
    ASSERT_EQ(size, sizeof(CFStringRef));
    CFStringRef actual;
    std::memcpy(&actual, data.data(), sizeof actual);
    ASSERT_NE(actual, nullptr);
    EXPECT_STREQ(CFStringGetCStringPtr(actual, kCFStringEncodingUTF8), expected.text->c_str());
    // Constant strings: the host releases what it receives, to no effect.
    CFRelease(actual);
    // The same reference is read again after the release, so the text has to outlive the reference
    // the caller gave up. A string that the release destroyed would not pass here.
    EXPECT_STREQ(CFStringGetCStringPtr(actual, kCFStringEncodingUTF8), expected.text->c_str());
  } else if (expected.format) {
    ASSERT_EQ(size, sizeof(AudioStreamBasicDescription));
    AudioStreamBasicDescription actual;
    std::memcpy(&actual, data.data(), sizeof actual);
    EXPECT_EQ(actual.mSampleRate, 48000.0);
    EXPECT_EQ(actual.mFormatID, kAudioFormatLinearPCM);
    // 9 is the float flag, 1, together with the packed flag, 8. The byte counts follow from the
    // other fields: 2 channels of 32 bits make 8 bytes a frame, and one frame is one packet.
    EXPECT_EQ(actual.mFormatFlags, 9u);
    EXPECT_EQ(actual.mBytesPerPacket, 8u);
    EXPECT_EQ(actual.mFramesPerPacket, 1u);
    EXPECT_EQ(actual.mBytesPerFrame, 8u);
    EXPECT_EQ(actual.mChannelsPerFrame, 2u);
    EXPECT_EQ(actual.mBitsPerChannel, 32u);
    EXPECT_EQ(actual.mReserved, 0u);
  } else if (expected.ranged_formats) {
    ASSERT_EQ(size, 2 * sizeof(AudioStreamRangedDescription));
    AudioStreamRangedDescription actual[2];
    std::memcpy(actual, data.data(), sizeof actual);
    // The order is part of the contract: 44100 comes first, so a caller with room for one entry
    // gets that one. Each range has equal limits, which offers a single rate and not a span.
    for (int i = 0; i < 2; ++i) {
      const Float64 rate = i == 0 ? 44100.0 : 48000.0;
      EXPECT_EQ(actual[i].mFormat.mSampleRate, rate);
      EXPECT_EQ(actual[i].mFormat.mChannelsPerFrame, 2u);
      EXPECT_EQ(actual[i].mFormat.mFormatFlags, 9u);
      EXPECT_EQ(actual[i].mSampleRateRange.mMinimum, rate);
      EXPECT_EQ(actual[i].mSampleRateRange.mMaximum, rate);
    }
  } else if (expected.rate_ranges) {
    ASSERT_EQ(size, 32u);
    AudioValueRange actual[2];
    std::memcpy(actual, data.data(), sizeof actual);
    EXPECT_EQ(actual[0].mMinimum, 44100.0);
    EXPECT_EQ(actual[0].mMaximum, 44100.0);
    EXPECT_EQ(actual[1].mMinimum, 48000.0);
    EXPECT_EQ(actual[1].mMaximum, 48000.0);
  }
}

// Tells the rows that shorten their answer to fit a small buffer from those that must refuse it.
// The number of words does not decide this: the stereo channel pair holds two words but is not a
// list, so 7 bytes for it is a size error, while 7 bytes for the device list yields one id. A new
// list property has to be added here, or the short-buffer check will expect an error from it.
bool is_list(const Row& row) {
  return (row.value.words && row.selector != kAudioObjectPropertyOwner &&
          (row.selector == kAudioObjectPropertyOwnedObjects || row.selector == kAudioPlugInPropertyDeviceList ||
           row.selector == kAudioPlugInPropertyBoxList || row.selector == kAudioObjectPropertyControlList ||
           row.selector == kAudioDevicePropertyStreams || row.selector == kAudioDevicePropertyRelatedDevices)) ||
         row.value.rate_ranges || row.value.ranged_formats;
}

// Each row gets a fresh load of the driver.
class DriverRow : public ::testing::TestWithParam<Row> {
 protected:
  LoadedDriver loaded;
};
// The two empty classes keep the suites apart, so that each can be instantiated with its own rows
// while sharing the loaded driver.
class PropertyRow : public DriverRow {};
class AbsentRow : public DriverRow {};

// Asks the four questions a host asks about one property, then tries the two requests that must be
// refused. The early ones are assertions because the later answers mean nothing if the property is
// not there.
TEST_P(PropertyRow, AnswersPresenceSizeSettabilityAndValue) {
  const Row& row = GetParam();
  const auto driver = loaded.driver;
  const auto where = address(row.selector, row.scope);
  ASSERT_TRUE((*driver)->HasProperty(driver, row.object, 0, &where));

  // The starting value is no row's size, so a call that returns success without storing anything
  // is noticed. The 2 in settable below does the same, being neither true nor false.
  UInt32 size = 12345;
  ASSERT_EQ((*driver)->GetPropertyDataSize(driver, row.object, 0, &where, 0, nullptr, &size), 0);
  EXPECT_EQ(size, row.size);

  Boolean settable = 2;
  ASSERT_EQ((*driver)->IsPropertySettable(driver, row.object, 0, &where, &settable), 0);
  EXPECT_EQ(settable, row.settable);

  // 256 bytes is more than the largest answer, 112, so lists come back whole here. Shortened lists
  // are left to ListsAreFilledAsFarAsWholeElementsFit.
  std::vector<std::uint8_t> data(256, 0xAB);
  UInt32 written = 0;
  ASSERT_EQ((*driver)->GetPropertyData(driver, row.object, 0, &where, 0, nullptr, 256, &written, data.data()), 0);
  expect_value(row.value, data, written);

  // A zero size has to be excluded first, because subtracting one from it would wrap around to a
  // huge buffer. A stream format is then tried with 39 bytes and a single word with 3.
  if (row.size > 0 && !is_list(row)) {
    // One byte short: a size error and nothing written.
    std::vector<std::uint8_t> small(row.size - 1, 0xCD);
    // The marker in written and the fill pattern in the buffer must both survive, which shows the
    // size is checked before anything is stored.
    written = 77;
    EXPECT_EQ((*driver)->GetPropertyData(driver, row.object, 0, &where, 0, nullptr, row.size - 1, &written,
                                         small.data()),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(written, 77u);
    EXPECT_EQ(small, std::vector<std::uint8_t>(row.size - 1, 0xCD));
  }

  // The 64 bytes offered are enough for the fixed-size values in the table, so the refusal comes
  // from the property being read-only and not from a short size.
  if (!row.settable) {
    const UInt32 zero[16] = {};
    EXPECT_EQ((*driver)->SetPropertyData(driver, row.object, 0, &where, 0, nullptr, sizeof zero, zero),
              kAudioHardwareUnsupportedOperationError);
  }
}

// The index keeps the names unique, which googletest requires, even when row_name gives two rows
// the same text.
INSTANTIATE_TEST_SUITE_P(Driver, PropertyRow, ::testing::ValuesIn(property_rows()),
                         [](const auto& info) { return row_name(info.param) + "_" + std::to_string(info.index); });

// These are expectations and not assertions, so one run shows each call that disagrees. Writing
// must also report an unknown property, and not the unsupported operation that a known read-only
// property gives, so the lookup has to come before the settable check.
TEST_P(AbsentRow, IsUnknownToEveryCall) {
  const Row& row = GetParam();
  const auto driver = loaded.driver;
  const auto where = address(row.selector, row.scope);
  EXPECT_FALSE((*driver)->HasProperty(driver, row.object, 0, &where));
  UInt32 size = 0;
  EXPECT_EQ((*driver)->GetPropertyDataSize(driver, row.object, 0, &where, 0, nullptr, &size),
            kAudioHardwareUnknownPropertyError);
  Boolean settable = false;
  EXPECT_EQ((*driver)->IsPropertySettable(driver, row.object, 0, &where, &settable),
            kAudioHardwareUnknownPropertyError);
  std::uint8_t data[64] = {};
  EXPECT_EQ((*driver)->GetPropertyData(driver, row.object, 0, &where, 0, nullptr, sizeof data, &size, data),
            kAudioHardwareUnknownPropertyError);
  EXPECT_EQ((*driver)->SetPropertyData(driver, row.object, 0, &where, 0, nullptr, sizeof data, data),
            kAudioHardwareUnknownPropertyError);
}

INSTANTIATE_TEST_SUITE_P(Driver, AbsentRow, ::testing::ValuesIn(absent_rows()),
                         [](const auto& info) { return row_name(info.param) + "_" + std::to_string(info.index); });

// Shortens the calls for tests that vary sizes, qualifiers and values by hand. Both helpers return
// the driver's status unchanged, so failures can be tested as well as successes. The set helper
// names no scope and takes the default of address.
class PropertyModel : public ::testing::Test {
 protected:
  OSStatus get(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
               UInt32 in_size, UInt32* written, void* data, UInt32 qualifier_size = 0,
               const void* qualifier = nullptr) {
    const auto where = address(selector, scope);
    return (*loaded.driver)->GetPropertyData(loaded.driver, object, 0, &where, qualifier_size, qualifier, in_size,
                                             written, data);
  }
  OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 size, const void* data) {
    const auto where = address(selector);
    return (*loaded.driver)->SetPropertyData(loaded.driver, object, 0, &where, 0, nullptr, size, data);
  }
  // The rate starts at 0, so a read that fails without storing anything also fails the caller's
  // comparison with 48000.
  Float64 nominal_rate(AudioObjectID device) {
    Float64 rate = 0;
    UInt32 size = 0;
    EXPECT_EQ(get(device, kAudioDevicePropertyNominalSampleRate, kGlobal, 8, &size, &rate), 0);
    return rate;
  }

  LoadedDriver loaded;
};

// A buffer too small for a whole list is not an error. The driver writes as many whole elements as
// fit, reports their bytes and returns success, even when that is none.
TEST_F(PropertyModel, ListsAreFilledAsFarAsWholeElementsFit) {
  struct Case {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    UInt32 in_size;
    UInt32 written;
    std::vector<UInt32> first_words;
  };
  // The count is the buffer size divided by the element size, rounded down, up to the length of
  // the list. Ids take 4 bytes, so 7 bytes hold one. Rate ranges take 16, so 20 bytes hold one and
  // 15 none. Ranged formats take 56, so 111 bytes hold one and 55 none. A buffer of 64 bytes shows
  // the other limit: a list with one stream still writes 4.
  const Case cases[] = {
      {1, kAudioPlugInPropertyDeviceList, kGlobal, 4, 4, {2}},
      {1, kAudioPlugInPropertyDeviceList, kGlobal, 7, 4, {2}},
      {1, kAudioPlugInPropertyDeviceList, kGlobal, 0, 0, {}},
      {1, kAudioObjectPropertyOwnedObjects, kGlobal, 3, 0, {}},
      {1, kAudioPlugInPropertyBoxList, kGlobal, 64, 0, {}},
      {2, kAudioObjectPropertyControlList, kGlobal, 64, 0, {}},
      {2, kAudioDevicePropertyStreams, kOutput, 64, 0, {}},
      {2, kAudioDevicePropertyStreams, kGlobal, 64, 4, {3}},
      {5, kAudioDevicePropertyStreams, kInput, 64, 0, {}},
      {5, kAudioDevicePropertyStreams, kOutput, 64, 4, {4}},
      {5, kAudioObjectPropertyOwnedObjects, kGlobal, 3, 0, {}},
      {5, kAudioDevicePropertyRelatedDevices, kGlobal, 3, 0, {}},
      {2, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 20, 16, {}},
      {2, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 15, 0, {}},
      {3, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 111, 56, {}},
      {4, kAudioStreamPropertyAvailablePhysicalFormats, kGlobal, 55, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(four_char_text(c.selector) + " on " + std::to_string(c.object) + " with " + std::to_string(c.in_size));
    // At least one byte is allocated so that the data pointer is not null when the size is 0. A
    // null pointer is refused as an illegal operation, which would hide the case being tested.
    std::vector<std::uint8_t> data(std::max<UInt32>(c.in_size, 1), 0);
    UInt32 written = 999;
    ASSERT_EQ(get(c.object, c.selector, c.scope, c.in_size, &written, data.data()), 0);
    EXPECT_EQ(written, c.written);
    // Cases for ranges and formats leave first_words empty, so this loop checks nothing for them;
    // their contents are read after it.
    for (std::size_t i = 0; i < c.first_words.size(); ++i) {
      UInt32 word;
      std::memcpy(&word, data.data() + 4 * i, 4);
      EXPECT_EQ(word, c.first_words[i]);
    }
  }
  // The single range or format that fits is the 44100 one.
  AudioValueRange range[2] = {};
  UInt32 written = 0;
  ASSERT_EQ(get(5, kAudioDevicePropertyAvailableNominalSampleRates, kGlobal, 20, &written, range), 0);
  EXPECT_EQ(range[0].mMinimum, 44100.0);
  AudioStreamRangedDescription format[2] = {};
  ASSERT_EQ(get(4, kAudioStreamPropertyAvailableVirtualFormats, kGlobal, 100, &written, format), 0);
  EXPECT_EQ(format[0].mFormat.mSampleRate, 44100.0);
}

// The qualifier carries a string reference, so its size is that of a pointer, 8, and its address
// is the address of the reference. A lookup that finds nothing still succeeds and writes object 0
// in 4 bytes. That holds for an unmatched uid, a wrong qualifier size, a missing qualifier and a
// null string alike.
TEST_F(PropertyModel, TranslatesDeviceUidsFromTheQualifier) {
  struct Case {
    const char* name;
    std::optional<const char*> uid;  // none: a null CFString in the qualifier
    UInt32 qualifier_size;
    bool pass_qualifier;
    AudioObjectID expected;
  };
  // The match must be on the whole device uid: the common prefix finds nothing, and neither does
  // the model uid, which both devices share.
  const Case cases[] = {
      {"output", "com.orvena.microphone.output", 8, true, 5},
      {"microphone", "com.orvena.microphone.device", 8, true, 2},
      {"model uid", "com.orvena.microphone.model", 8, true, 0},
      {"unknown", "com.example.other", 8, true, 0},
      {"prefix only", "com.orvena.microphone", 8, true, 0},
      {"qualifier size 4", "com.orvena.microphone.output", 4, true, 0},
      {"missing qualifier", "com.orvena.microphone.output", 8, false, 0},
      {"null string", std::nullopt, 8, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The string is created at run time, so a match has to come from its characters and not from
    // sharing a constant with the driver.
    CFStringRef uid =
        c.uid ? CFStringCreateWithCString(kCFAllocatorDefault, *c.uid, kCFStringEncodingUTF8) : nullptr;
    // This start value is no object's id, so an expected 0 must have been written by the driver.
    AudioObjectID device = 12345;
    UInt32 written = 0;
    ASSERT_EQ(get(1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, 4, &written, &device, c.qualifier_size,
                  c.pass_qualifier ? &uid : nullptr),
              0);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(device, c.expected);
    // The create call gave this test a reference to release. The null case is skipped because
    // CFRelease must not be given null.
    if (uid != nullptr) CFRelease(uid);
  }
  CFStringRef uid = CFSTR("com.orvena.microphone.output");
  AudioObjectID device = 0;
  UInt32 written = 0;
  // The qualifier is valid here and just the result buffer is short, so even a uid that would be
  // found gives a size error. An id is a single value and is not shortened as a list would be.
  EXPECT_EQ(get(1, kAudioPlugInPropertyTranslateUIDToDevice, kGlobal, 3, &written, &device, 8, &uid),
            kAudioHardwareBadPropertySizeError);
}

// Acceptance rests on the format id, the float flag, 2 channels, 32 bits and the rate. The
// rejected formats each change one of these and leave the rest good, so the error can be put down
// to that field.
TEST_F(PropertyModel, AcceptsOnlyTwoChannelFloatFormatsAtSupportedRates) {
  const AudioStreamBasicDescription good{48000.0, kAudioFormatLinearPCM, 9, 8, 1, 8, 2, 32, 0};
  struct Case {
    const char* name;
    AudioStreamBasicDescription format;
    UInt32 size;
    OSStatus expected;
  };
  // Copies the good format and applies one change to the copy, so cases do not affect each other.
  auto with = [&](auto change) {
    AudioStreamBasicDescription format = good;
    change(format);
    return format;
  };
  // The last case sends a good format one byte short and must get the size error, which keeps it
  // distinct from an unsupported format.
  const Case cases[] = {
      {"48000 stereo float", good, 40, 0},
      {"other byte counts are not examined", with([](auto& f) { f.mBytesPerFrame = 3; f.mFramesPerPacket = 7; }), 40, 0},
      {"float without packed flag", with([](auto& f) { f.mFormatFlags = kAudioFormatFlagIsFloat; }), 40, 0},
      {"16 bits", with([](auto& f) { f.mBitsPerChannel = 16; }), 40, kAudioDeviceUnsupportedFormatError},
      {"1 channel", with([](auto& f) { f.mChannelsPerFrame = 1; }), 40, kAudioDeviceUnsupportedFormatError},
      {"integer", with([](auto& f) { f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked; }),
       40, kAudioDeviceUnsupportedFormatError},
      {"other format id", with([](auto& f) { f.mFormatID = four_char_code("aac "); }), 40,
       kAudioDeviceUnsupportedFormatError},
      {"96000", with([](auto& f) { f.mSampleRate = 96000.0; }), 40, kAudioDeviceUnsupportedFormatError},
      {"39 bytes", good, 39, kAudioHardwareBadPropertySizeError},
  };
  for (const Case& c : cases) {
    // Both streams and both selectors must give the same verdict, so each case runs four times.
    for (const AudioObjectID stream : {3u, 4u}) {
      for (const auto selector : {kAudioStreamPropertyVirtualFormat, kAudioStreamPropertyPhysicalFormat}) {
        SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(stream) + " " + four_char_text(selector));
        EXPECT_EQ(set(stream, selector, c.size, &c.format), c.expected);
      }
    }
  }
  // Nothing was asked of the host: the only rate accepted is the current one.
  EXPECT_EQ(platform::run_held_dispatch_work(), 0u);
  EXPECT_EQ(nominal_rate(2), 48000.0);
}

// The two refusals are kept apart: 96000 is sent with the right size, and the 7-byte write carries
// a rate that is otherwise accepted. Both devices are read back to show that neither the refusals
// nor the accepted write moved the rate.
TEST_F(PropertyModel, SettingTheNominalRate) {
  const Float64 unsupported = 96000.0;
  EXPECT_EQ(set(2, kAudioDevicePropertyNominalSampleRate, 8, &unsupported), kAudioDeviceUnsupportedFormatError);
  const Float64 current = 48000.0;
  EXPECT_EQ(set(5, kAudioDevicePropertyNominalSampleRate, 8, &current), 0);
  EXPECT_EQ(set(5, kAudioDevicePropertyNominalSampleRate, 7, &current), kAudioHardwareBadPropertySizeError);
  // The current rate changes nothing and queues nothing.
  EXPECT_EQ(platform::run_held_dispatch_work(), 0u);
  EXPECT_EQ(nominal_rate(2), 48000.0);
  EXPECT_EQ(nominal_rate(5), 48000.0);
}

// The write of 0 reports success, yet the stream still reads as active. The variable read into
// starts at 0, so the 1 must come from the driver.
TEST_F(PropertyModel, IsActiveIsAcceptedAndIgnored) {
  const UInt32 inactive = 0;
  EXPECT_EQ(set(3, kAudioStreamPropertyIsActive, 4, &inactive), 0);
  UInt32 active = 0;
  UInt32 written = 0;
  ASSERT_EQ(get(3, kAudioStreamPropertyIsActive, kGlobal, 4, &written, &active), 0);
  EXPECT_EQ(active, 1u);
}

TEST_F(PropertyModel, RejectsBadReferencesAndPointers) {
  const auto driver = loaded.driver;
  // This second reference points to a local copy of the interface pointer, so it leads to the same
  // function table as the real one. To reject it, the driver has to compare the reference itself
  // and not what it points to.
  AudioServerPlugInDriverInterface* other_interface = *driver;
  const AudioServerPlugInDriverRef wrong = &other_interface;
  const auto where = address(kAudioObjectPropertyClass);
  UInt32 size = 0;
  UInt32 value = 0;
  Boolean settable = false;

  // HasProperty returns a flag and has no status to report, so a bad reference or a null address
  // simply reads as false. The calls below return an illegal operation for the same mistakes.
  EXPECT_FALSE((*driver)->HasProperty(wrong, 2, 0, &where));
  EXPECT_FALSE((*driver)->HasProperty(driver, 2, 0, nullptr));
  // Each call has one bad argument and is otherwise valid, and goes through the real table, so the
  // status belongs to that argument alone.
  EXPECT_EQ((*driver)->IsPropertySettable(wrong, 2, 0, &where, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->IsPropertySettable(driver, 2, 0, nullptr, &settable), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->IsPropertySettable(driver, 2, 0, &where, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->GetPropertyDataSize(wrong, 2, 0, &where, 0, nullptr, &size), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->GetPropertyDataSize(driver, 2, 0, &where, 0, nullptr, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->GetPropertyData(wrong, 2, 0, &where, 0, nullptr, 4, &size, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->GetPropertyData(driver, 2, 0, &where, 0, nullptr, 4, nullptr, &value),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->GetPropertyData(driver, 2, 0, &where, 0, nullptr, 4, &size, nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->SetPropertyData(wrong, 2, 0, &where, 0, nullptr, 4, &value), kAudioHardwareIllegalOperationError);
  EXPECT_EQ((*driver)->SetPropertyData(driver, 2, 0, &where, 0, nullptr, 4, nullptr),
            kAudioHardwareIllegalOperationError);
  // Unlike the earlier writes, this rate is a listed one that differs from the current 48000. With
  // the wrong reference it must be refused before any work is queued for the host, which the zero
  // count below confirms.
  const Float64 rate = 44100.0;
  const auto rate_address = address(kAudioDevicePropertyNominalSampleRate);
  EXPECT_EQ((*driver)->SetPropertyData(wrong, 2, 0, &rate_address, 0, nullptr, 8, &rate),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(platform::run_held_dispatch_work(), 0u);
}

}  // namespace
}  // namespace orvena::driver
