// Key codes and key/mouse input: the two full-runtime schema files, whose
// descriptors the key-name resolution of bindings looks values up in.
#include "KeyCodes.pb.h"
#include "KeyMouseInput.pb.h"
#include "wirecase.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

using namespace wire;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileOptions;

namespace {

// Looks both files up by the exact names they were registered with, so a schema compiled under a
// directory prefix would fail here. The pointer comparisons work because a pool holds one
// descriptor object per file.
TEST(KeyCodesTest, FilesAreRegisteredUnderTheirBareNamesWithTheFullRuntime) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const FileDescriptor* keyCodes = pool->FindFileByName("KeyCodes.proto");
  const FileDescriptor* keyMouse = pool->FindFileByName("KeyMouseInput.proto");
  // These two stop the test on failure, since the checks below dereference both pointers.
  ASSERT_NE(keyCodes, nullptr);
  ASSERT_NE(keyMouse, nullptr);
  EXPECT_EQ(keyCodes->package(), "zq.sd");
  EXPECT_EQ(keyMouse->package(), "zq.sd");
  EXPECT_EQ(keyCodes->dependency_count(), 0);
  ASSERT_EQ(keyMouse->dependency_count(), 1);
  EXPECT_EQ(keyMouse->dependency(0), keyCodes);
  EXPECT_EQ(keyCodes->options().optimize_for(), FileOptions::SPEED);
  EXPECT_EQ(keyMouse->options().optimize_for(), FileOptions::SPEED);
  // Ties the generated accessors to the same pool entries, so a lookup through either route
  // reaches the same descriptors.
  EXPECT_EQ(zq::sd::KeyCode_descriptor()->file(), keyCodes);
  EXPECT_EQ(zq::sd::KeyInput::descriptor()->file(), keyMouse);
}

TEST(KeyCodesTest, EnumerationHas137ValuesInDeclarationOrder) {
  const EnumDescriptor* e = zq::sd::KeyCode_descriptor();
  EXPECT_EQ(e->full_name(), "zq.sd.KeyCode");
  // 67 entries form the ASCII block (65 codes plus the Start and End names) and 70 follow it: 14 +
  // 5 + 25 + 17 + 9.
  ASSERT_EQ(e->value_count(), 137);
  EXPECT_EQ(e->value(0)->name(), "KeyCode_ASCII_Start");
  EXPECT_EQ(e->value(1)->name(), "KeyCode_ASCII_32");
  // Inside the block, index 1 stands for 32 and index 65 for 96, one step per code: 32 + (65 - 1)
  // = 96. Start and End repeat those two numbers at either edge, which is why strict ascent is
  // tested only after the block.
  EXPECT_EQ(e->value(65)->name(), "KeyCode_ASCII_96");
  EXPECT_EQ(e->value(66)->name(), "KeyCode_ASCII_End");
  EXPECT_EQ(e->value(67)->name(), "KeyCode_Escape");
  EXPECT_EQ(e->value(136)->name(), "KeyCode_Menu");
  // After the ASCII block the numbers only ascend.
  for (int i = 68; i < e->value_count(); ++i)
    EXPECT_GT(e->value(i)->number(), e->value(i - 1)->number()) << e->value(i)->name();
  // The default of every KeyCode field is the first value.
  EXPECT_EQ(zq::sd::KeyInputState().key_code(), 32);
}

TEST(KeyCodesTest, LookupByNameFindsAliasesAndLookupByNumberTheFirstName) {
  const EnumDescriptor* e = zq::sd::KeyCode_descriptor();
  // Holds the first and last number of every contiguous range, such as 290 and 314 for F1 to F25,
  // plus some values between. A value inserted or dropped inside a range would shift its end.
  const struct {
    const char* name;
    int number;
  } byName[] = {
      {"KeyCode_ASCII_Start", 32}, {"KeyCode_ASCII_32", 32},   {"KeyCode_ASCII_65", 65},
      {"KeyCode_ASCII_96", 96},    {"KeyCode_ASCII_End", 96},  {"KeyCode_Escape", 256},
      {"KeyCode_End", 269},        {"KeyCode_CapsLock", 280},  {"KeyCode_Pause", 284},
      {"KeyCode_F1", 290},         {"KeyCode_F5", 294},        {"KeyCode_F25", 314},
      {"KeyCode_KP_0", 320},       {"KeyCode_KP_9", 329},      {"KeyCode_KP_Decimal", 330},
      {"KeyCode_KP_Add", 334},     {"KeyCode_KP_Equal", 336},  {"KeyCode_Left_Shift", 340},
      {"KeyCode_Right_Super", 347}, {"KeyCode_Menu", 348},
  };
  for (const auto& c : byName) {
    const auto* v = e->FindValueByName(c.name);
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(v->number(), c.number) << c.name;
  }
  // Lookup needs the whole name in the exact case. The list tries a name without its prefix, a
  // bare prefix, a lowercase spelling and the names just past a range, such as F26 after F25.
  for (const char* missing : {"", "Escape", "KeyCode_", "KeyCode_Space", "KeyCode_ASCII_97", "KeyCode_F26",
                              "keycode_escape"})
    EXPECT_EQ(e->FindValueByName(missing), nullptr) << missing;

  // When two names share a number, the one declared first wins. Start precedes ASCII_32, but
  // ASCII_96 precedes End, so the two edges of the block resolve differently.
  EXPECT_EQ(e->FindValueByNumber(32)->name(), "KeyCode_ASCII_Start");
  EXPECT_EQ(e->FindValueByNumber(96)->name(), "KeyCode_ASCII_96");
  EXPECT_EQ(e->FindValueByNumber(65)->name(), "KeyCode_ASCII_65");
  // Passing the alias constant makes no difference: only its number reaches the function, so a
  // name turned into a number and back may return as another name.
  EXPECT_EQ(zq::sd::KeyCode_Name(zq::sd::KeyCode_ASCII_32), "KeyCode_ASCII_Start");
  EXPECT_EQ(zq::sd::KeyCode_Name(zq::sd::KeyCode_ASCII_End), "KeyCode_ASCII_96");
}

TEST(KeyCodesTest, ValidNumbersAreExactlyTheDeclaredRanges) {
  // Both bounds are inclusive. The sizes are 65, 14, 5, 25, 17 and 9, which add up to 135.
  const std::pair<int, int> ranges[] = {{32, 96}, {256, 269}, {280, 284}, {290, 314}, {320, 336}, {340, 348}};
  std::set<int> valid;
  for (auto [lo, hi] : ranges)
    for (int n = lo; n <= hi; ++n) valid.insert(n);
  EXPECT_EQ(valid.size(), 135u);  // 137 values, two of them aliases
  // Scans past both outer ends and through every gap, so a stray value such as 270 or 315 would be
  // caught as well as a missing one.
  for (int n = -2; n <= 400; ++n)
    EXPECT_EQ(zq::sd::KeyCode_IsValid(n), valid.count(n) == 1) << n;

  // The descriptor agrees with the validity test.
  const EnumDescriptor* e = zq::sd::KeyCode_descriptor();
  // The set folds the two alias pairs, reducing 137 entries to 135 numbers that can be compared
  // directly with the ranges.
  std::set<int> declared;
  for (int i = 0; i < e->value_count(); ++i) declared.insert(e->value(i)->number());
  EXPECT_EQ(declared, valid);
}

TEST(KeyMouseInputTest, MouseButtonAliasesShareNumbers) {
  const EnumDescriptor* e = zq::sd::MouseButton_descriptor();
  // Eleven names cover only the numbers 0 to 7, so three of them are aliases: Left, Right and
  // Middle. The numbered names count from one, hence MouseButton_8 is 7.
  EXPECT_EQ(e->value_count(), 11);
  EXPECT_EQ(zq::sd::MouseButton_Left, 0);
  EXPECT_EQ(zq::sd::MouseButton_Right, 1);
  EXPECT_EQ(zq::sd::MouseButton_Middle, 2);
  EXPECT_EQ(zq::sd::MouseButton_8, 7);
  EXPECT_EQ(e->FindValueByNumber(0)->name(), "MouseButton_1");
  EXPECT_EQ(e->FindValueByName("MouseButton_Left")->number(), 0);
  for (int n = -1; n <= 8; ++n) EXPECT_EQ(zq::sd::MouseButton_IsValid(n), n >= 0 && n <= 7) << n;
  // An unset button reads as the first declared value, which is also the number of Left. Only
  // has_button() tells the two apart.
  EXPECT_EQ(zq::sd::MouseButtonState().button(), zq::sd::MouseButton_1);

  const EnumDescriptor* source = zq::sd::PeripheralInputSource_descriptor();
  ASSERT_EQ(source->value_count(), 3);
  EXPECT_EQ(source->FindValueByName("PeripheralInputSource_Unknown")->number(), 0);
  EXPECT_EQ(source->FindValueByName("PeripheralInputSource_SceneView")->number(), 1);
  EXPECT_EQ(source->FindValueByName("PeripheralInputSource_DeviceView")->number(), 2);
}

// The full runtime lets the field tables be read back from the descriptors.
TEST(KeyMouseInputTest, FieldsMatchTheTables) {
  using F = FieldDescriptor;
  // One expected field. The type name is compared only for message and enum fields, so it has no
  // effect on a bool or float row.
  struct FieldRow {
    int number;
    F::Label label;
    F::Type type;
    const char* name;
    const char* typeName;  // message or enum, else ""
  };
  // One expected message with its complete field list; an empty list asserts that the message has
  // no fields.
  struct MessageRow {
    const Descriptor* d;
    const char* fullName;
    std::vector<FieldRow> fields;
  };
  const F::Label req = F::LABEL_REQUIRED, rep = F::LABEL_REPEATED;
  const std::vector<MessageRow> table = {
      {zq::sd::KeyModState::descriptor(), "zq.sd.KeyModState",
       {{1, req, F::TYPE_BOOL, "mod_shift", ""},
        {2, req, F::TYPE_BOOL, "mod_ctrl", ""},
        {3, req, F::TYPE_BOOL, "mod_alt", ""},
        {4, req, F::TYPE_BOOL, "mod_super", ""}}},
      {zq::sd::KeyInputState::descriptor(), "zq.sd.KeyInputState",
       {{1, req, F::TYPE_ENUM, "key_code", "zq.sd.KeyCode"},
        {2, req, F::TYPE_BOOL, "pressed", ""},
        {3, req, F::TYPE_MESSAGE, "key_mod", "zq.sd.KeyModState"}}},
      {zq::sd::MouseButtonState::descriptor(), "zq.sd.MouseButtonState",
       {{1, req, F::TYPE_ENUM, "button", "zq.sd.MouseButton"},
        {2, req, F::TYPE_BOOL, "pressed", ""},
        {3, req, F::TYPE_MESSAGE, "key_mod", "zq.sd.KeyModState"}}},
      {zq::sd::KeyInput::descriptor(), "zq.sd.KeyInput",
       {{1, rep, F::TYPE_MESSAGE, "state", "zq.sd.KeyInputState"}}},
      {zq::sd::KeyInput_Reply::descriptor(), "zq.sd.KeyInput.Reply", {}},
      {zq::sd::MouseButtonInput::descriptor(), "zq.sd.MouseButtonInput",
       {{1, rep, F::TYPE_MESSAGE, "state", "zq.sd.MouseButtonState"}}},
      {zq::sd::MouseButtonInput_Reply::descriptor(), "zq.sd.MouseButtonInput.Reply", {}},
      {zq::sd::MouseMoveInput::descriptor(), "zq.sd.MouseMoveInput",
       {{1, req, F::TYPE_FLOAT, "pos_x", ""},
        {2, req, F::TYPE_FLOAT, "pos_y", ""},
        {3, req, F::TYPE_MESSAGE, "key_mod", "zq.sd.KeyModState"}}},
      {zq::sd::MouseMoveInput_Reply::descriptor(), "zq.sd.MouseMoveInput.Reply", {}},
      {zq::sd::MouseScrollInput::descriptor(), "zq.sd.MouseScrollInput",
       {{1, req, F::TYPE_FLOAT, "delta_x", ""},
        {2, req, F::TYPE_FLOAT, "delta_y", ""},
        {3, req, F::TYPE_MESSAGE, "key_mod", "zq.sd.KeyModState"}}},
      {zq::sd::MouseScrollInput_Reply::descriptor(), "zq.sd.MouseScrollInput.Reply", {}},
  };
  for (const auto& m : table) {
    SCOPED_TRACE(m.fullName);
    EXPECT_EQ(m.d->full_name(), m.fullName);
    // Equal counts, together with finding each listed number below, rule out extra fields: a new
    // schema field fails here until the table gets a row for it.
    ASSERT_EQ(m.d->field_count(), static_cast<int>(m.fields.size()));
    for (const auto& f : m.fields) {
      const FieldDescriptor* fd = m.d->FindFieldByNumber(f.number);
      ASSERT_NE(fd, nullptr) << f.number;
      EXPECT_EQ(fd->name(), f.name);
      EXPECT_EQ(fd->label(), f.label) << f.name;
      EXPECT_EQ(fd->type(), f.type) << f.name;
      // No field declares an explicit default, so an unset enum falls back to the first value of
      // its enumeration.
      EXPECT_FALSE(fd->has_default_value()) << f.name;
      EXPECT_FALSE(fd->is_packed()) << f.name;
      // The descriptor returns null here for any field that is not a message, and likewise below
      // for any that is not an enum.
      if (fd->message_type()) {
        EXPECT_EQ(fd->message_type()->full_name(), f.typeName);
      }
      if (fd->enum_type()) {
        EXPECT_EQ(fd->enum_type()->full_name(), f.typeName);
      }
    }
  }
  // Each request nests exactly its reply.
  for (const Descriptor* d : {zq::sd::KeyInput::descriptor(), zq::sd::MouseButtonInput::descriptor(),
                              zq::sd::MouseMoveInput::descriptor(), zq::sd::MouseScrollInput::descriptor()}) {
    ASSERT_EQ(d->nested_type_count(), 1) << d->full_name();
    EXPECT_EQ(d->nested_type(0)->name(), "Reply");
  }
}

TEST(KeyMouseInputTest, WireTable) {
  // Sets all four modifiers because each is required. A required field is written even when false,
  // so the result is always four two-byte pairs, giving the length 08 after the tag 1a.
  auto mods = [](zq::sd::KeyModState* k, bool shift, bool ctrl) {
    k->set_mod_shift(shift);
    k->set_mod_ctrl(ctrl);
    k->set_mod_alt(false);
    k->set_mod_super(false);
  };
  CheckAll({
      Row<zq::sd::KeyModState>(
          "zq.sd.KeyModState",
          [](auto& m) {
            m.set_mod_shift(true);
            m.set_mod_ctrl(false);
            m.set_mod_alt(true);
            m.set_mod_super(false);
          },
          {Req("08 01"), Req("10 00"), Req("18 01"), Req("20 00")}),
      Row<zq::sd::KeyInputState>(
          "zq.sd.KeyInputState",
          [&](auto& m) {
            // 256 needs two varint bytes: 80 carries seven zero bits and the continuation flag,
            // then 02 adds 2 << 7 = 256.
            m.set_key_code(zq::sd::KeyCode_Escape);
            m.set_pressed(true);
            mods(m.mutable_key_mod(), true, true);
          },
          {Req("08 80 02"), Req("10 01"), Req("1a 08 08 01 10 01 18 00 20 00")}),
      Row<zq::sd::MouseButtonState>(
          "zq.sd.MouseButtonState",
          [&](auto& m) {
            m.set_button(zq::sd::MouseButton_Right);
            m.set_pressed(false);
            mods(m.mutable_key_mod(), false, false);
          },
          {Req("08 01"), Req("10 00"), Req("1a 08 08 00 10 00 18 00 20 00")}),
      Row<zq::sd::KeyInput>(
          "zq.sd.KeyInput",
          [&](auto& m) {
            // Each element is 2 + 2 + 10 = 14 bytes, hence the length 0e. The key code 65 is 41 in
            // hex.
            auto* s = m.add_state();
            s->set_key_code(zq::sd::KeyCode_ASCII_65);
            s->set_pressed(true);
            mods(s->mutable_key_mod(), false, false);
            // The pointer now refers to a second element. Repeated messages are written in
            // insertion order, each with its own tag and length, so the press stays ahead of the
            // release.
            s = m.add_state();
            s->set_key_code(zq::sd::KeyCode_ASCII_65);
            s->set_pressed(false);
            mods(s->mutable_key_mod(), false, false);
          },
          {Rep("0a 0e 08 41 10 01 1a 08 08 00 10 00 18 00 20 00"),
           Rep("0a 0e 08 41 10 00 1a 08 08 00 10 00 18 00 20 00")}),
      Row<zq::sd::KeyInput_Reply>("zq.sd.KeyInput.Reply"),
      Row<zq::sd::MouseButtonInput>(
          "zq.sd.MouseButtonInput",
          [&](auto& m) {
            auto* s = m.add_state();
            // Left is 0, yet 08 00 is still expected, because presence and not value decides
            // whether a required field is written.
            s->set_button(zq::sd::MouseButton_Left);
            s->set_pressed(true);
            mods(s->mutable_key_mod(), true, false);
          },
          {Rep("0a 0e 08 00 10 01 1a 08 08 01 10 00 18 00 20 00")}),
      Row<zq::sd::MouseButtonInput_Reply>("zq.sd.MouseButtonInput.Reply"),
      Row<zq::sd::MouseMoveInput>(
          "zq.sd.MouseMoveInput",
          [&](auto& m) {
            // Floats are four little-endian bytes: 1 is 0x3f800000, written 00 00 80 3f. The tag
            // 0d is field 1 with the 32-bit wire type, (1 << 3) | 5.
            m.set_pos_x(1);
            m.set_pos_y(0.5f);
            mods(m.mutable_key_mod(), false, false);
          },
          {Req("0d 00 00 80 3f"), Req("15 00 00 00 3f"), Req("1a 08 08 00 10 00 18 00 20 00")}),
      Row<zq::sd::MouseMoveInput_Reply>("zq.sd.MouseMoveInput.Reply"),
      Row<zq::sd::MouseScrollInput>(
          "zq.sd.MouseScrollInput",
          [&](auto& m) {
            // Differs from the bytes of 1 only in the sign bit, which turns the last byte from 3f
            // into bf.
            m.set_delta_x(-1);
            m.set_delta_y(2);
            mods(m.mutable_key_mod(), false, true);
          },
          {Req("0d 00 00 80 bf"), Req("15 00 00 00 40"), Req("1a 08 08 00 10 01 18 00 20 00")}),
      Row<zq::sd::MouseScrollInput_Reply>("zq.sd.MouseScrollInput.Reply"),
  });
}

TEST(KeyMouseInputTest, ListIsCompleteOnlyWhenEveryStateIs) {
  zq::sd::KeyInput input;
  auto* s = input.add_state();
  s->set_key_code(zq::sd::KeyCode_Enter);
  s->set_pressed(true);
  EXPECT_FALSE(input.IsInitialized());  // the state lacks key_mod
  // This call already makes key_mod present, so the next check fails for a deeper reason: the test
  // for completeness descends through the list into the nested message.
  auto* k = s->mutable_key_mod();
  k->set_mod_shift(false);
  k->set_mod_ctrl(false);
  k->set_mod_alt(false);
  EXPECT_FALSE(input.IsInitialized());  // key_mod lacks mod_super
  k->set_mod_super(false);
  EXPECT_TRUE(input.IsInitialized());

  // Missing one modifier inside an element fails a checked parse.
  zq::sd::KeyInput parsed;
  // The lengths fit the shortened content: 06 for three modifiers and 0c for 2 + 2 + 8 bytes. The
  // input is well formed, and only the absent field 4 makes the parse fail.
  EXPECT_FALSE(parsed.ParseFromString(Bytes("0a 0c 08 41 10 01 1a 06 08 00 10 00 18 00")));
  // The partial parse skips the required-field check. It also clears the message first, so nothing
  // from the failed attempt remains.
  EXPECT_TRUE(parsed.ParsePartialFromString(Bytes("0a 0c 08 41 10 01 1a 06 08 00 10 00 18 00")));
  EXPECT_EQ(parsed.state(0).key_code(), 65);
}

// Values outside the enumerations go to the unknown fields and the field stays
// unset (reading as its default); they are written back unchanged.
TEST(KeyMouseInputTest, OutOfRangeEnumValuesAreKeptAsUnknownFields) {
  // A complete key_mod field, so that the enum value is the only thing wrong in the messages
  // below.
  const std::string mod = "1a 08 08 00 10 00 18 00 20 00";
  {
    zq::sd::KeyInputState st;
    const std::string bytes = Bytes("08 61 10 01 " + mod);  // key code 97
    // Fails although the bytes are well formed: 97 is one past the last ASCII code, so the
    // required key_code counts as missing.
    EXPECT_FALSE(st.ParseFromString(bytes));
    ASSERT_TRUE(st.ParsePartialFromString(bytes));
    EXPECT_FALSE(st.has_key_code());
    EXPECT_EQ(st.key_code(), 32);
    EXPECT_EQ(st.GetReflection()->GetUnknownFields(st).field_count(), 1);
    // The value survives but its position changes: unknown fields are written after the known
    // ones, so 08 61 moves from the front to the end.
    EXPECT_EQ(Hex(st.SerializePartialAsString()), Hex(Bytes("10 01 " + mod + " 08 61")));
  }
  {
    zq::sd::MouseButtonState st;
    const std::string bytes = Bytes("08 08 10 01 " + mod);  // button 8
    ASSERT_TRUE(st.ParsePartialFromString(bytes));
    // Needed beside the next check, since 0 is also a real button and the value alone would not
    // show that 8 was rejected.
    EXPECT_FALSE(st.has_button());
    EXPECT_EQ(st.button(), 0);
    EXPECT_FALSE(st.IsInitialized());
  }
}

}  // namespace
