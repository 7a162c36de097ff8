/*
 * Checks how a channel descriptor is filled from plain values, from a device's channel description
 * and from a server's channel info, and what equality means for it. The two message sources differ
 * in the label: the server info carries its own, while the device description has none and the
 * name is used instead. Equality then looks at name and data type and ignores the rest.
 */
#include <gtest/gtest.h>

#include "channeldescriptor.h"
#include "daz.pb.h"
#include "descriptors.pb.h"

namespace {

TEST(ChannelDescriptor, PlainValuesAreCopiedAndExtrasStartEmpty) {
  ChannelDescriptor d("head", "Head Pose", "Transform", "Headpose", true, false);
  EXPECT_EQ(d.name, "head");
  EXPECT_EQ(d.label, "Head Pose");
  EXPECT_EQ(d.dataType, "Transform");
  EXPECT_EQ(d.defaultProducer, "Headpose");
  EXPECT_TRUE(d.resizable);
  EXPECT_FALSE(d.userVisible);
  EXPECT_TRUE(d.extraText.empty());
  EXPECT_TRUE(d.extraMap.empty());
}

TEST(ChannelDescriptor, FromDeviceDescriptionUsesTheNameAsLabel) {
  zq::descriptors::data::ChannelDescription description;
  description.set_channel_name("left_hand");
  // Type names may contain spaces; the text must arrive unchanged.
  description.set_channel_type("Hand Tracking Data");
  description.set_default_producer("HandTracking");
  description.set_resizable(true);
  description.set_user_visible(true);
  description.set_role(zq::ch::ChannelRole_Producer);

  ChannelDescriptor d(description);
  EXPECT_EQ(d.name, "left_hand");
  EXPECT_EQ(d.label, "left_hand");
  EXPECT_EQ(d.dataType, "Hand Tracking Data");
  EXPECT_EQ(d.defaultProducer, "HandTracking");
  EXPECT_TRUE(d.resizable);
  EXPECT_TRUE(d.userVisible);
}

TEST(ChannelDescriptor, FromServerChannelInfo) {
  zq::daz::ChannelInfo info;
  // The id and the extra flag are filled in too, but no descriptor field is compared with them.
  info.set_channel_id(12);
  info.set_channel_name("eyes");
  info.set_channel_label("Eye Fixation");
  info.set_channel_type("Transform");
  info.set_default_producer("EyeTracking");
  info.set_resizable(false);
  info.set_user_visible(true);
  info.set_extra_flag(true);

  ChannelDescriptor d(info);
  EXPECT_EQ(d.name, "eyes");
  EXPECT_EQ(d.label, "Eye Fixation");
  EXPECT_EQ(d.dataType, "Transform");
  EXPECT_EQ(d.defaultProducer, "EyeTracking");
  EXPECT_FALSE(d.resizable);
  EXPECT_TRUE(d.userVisible);

  // Unset fields read as the message defaults.
  ChannelDescriptor empty{zq::daz::ChannelInfo()};
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.label, "");
  EXPECT_EQ(empty.dataType, "");
  EXPECT_EQ(empty.defaultProducer, "");
  EXPECT_FALSE(empty.resizable);
  EXPECT_FALSE(empty.userVisible);
}

// Descriptors that differ only in label, producer or flags count as the same channel.
TEST(ChannelDescriptor, EqualityIsNameAndDataTypeOnly) {
  const ChannelDescriptor base("c", "Label", "Transform", "A", false, true);
  struct Case {
    ChannelDescriptor other;
    bool equal;
  };
  // The first row changes everything except name and type and stays equal. Each later row changes
  // one of those two, twice by letter case alone.
  const Case cases[] = {
      {ChannelDescriptor("c", "Other label", "Transform", "B", true, false), true},
      {ChannelDescriptor("c", "Label", "Integer", "A", false, true), false},
      {ChannelDescriptor("d", "Label", "Transform", "A", false, true), false},
      {ChannelDescriptor("C", "Label", "Transform", "A", false, true), false},
      {ChannelDescriptor("c", "Label", "transform", "A", false, true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other.name + "/" + c.other.dataType + "/" + c.other.label);
    EXPECT_EQ(base == c.other, c.equal);
    // The inequality operator is checked on its own so the two cannot drift apart.
    EXPECT_EQ(base != c.other, !c.equal);
  }
}

}  // namespace
