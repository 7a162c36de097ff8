// Sparse device events carried through the server, and the recorder's
// channel entry.
#include "recorder.pb.h"
#include "sparsedeviceevents.pb.h"
#include "wirecase.h"

#include <cstdint>
#include <limits>

using namespace wire;
namespace sd = zq::sd;

namespace {

// Position (1, 2, 3) as field 1 and the identity orientation as field 2.
template <class M>
Case PoseRow(std::string wireName) {
  // The lengths count whole components: a component is a one-byte tag and a four-byte float, so
  // three of them take 15 bytes (0f) and the four of the orientation take 20 (14).
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        SetVec123(m.mutable_position());
        SetIdentity(m.mutable_orientation());
      },
      {Req("0a 0f " + kVec123), Req("12 14 " + kQuatIdentity)});
}

// An index as field 1, then position and orientation as fields 2 and 3.
template <class M>
void SetIndexedPose(M& m) {
  // The index or id is left to the caller, because its setter differs between the messages. The
  // caller must set it as well, since the rows list it as a required field 1.
  SetVec123(m.mutable_position());
  SetIdentity(m.mutable_orientation());
}
// What SetIndexedPose adds to the expected fields. The pose moves up by one number against
// PoseRow, so its tags are 12 and 1a instead of 0a and 12. Concat puts the index field in front.
const std::vector<pw::Field> kIndexedPoseTail = {Req("12 0f " + kVec123), Req("1a 14 " + kQuatIdentity)};

template <class M>
Case SessionRow(std::string wireName) {
  return Row<M>(std::move(wireName), [](M& m) { m.set_session_name("s"); }, {Req("0a 01 73")});
}

template <class M>
Case NodeListRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        // One id with text and one set to empty text: the empty one still gets an entry of its
        // own, 0a 02 around 0a 00, so the number of nodes survives.
        m.add_node_ids()->set_id("n");
        m.add_node_ids()->set_id("");
      },
      {Rep("0a 03 0a 01 6e"), Rep("0a 02 0a 00")});
}

template <class M>
Case LoadRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        m.set_path("p");
        // Setting false counts as setting the field, so it is written as 10 00; left out, the
        // required field would be missing.
        m.set_success(false);
      },
      {Req("0a 01 70"), Req("10 00")});
}

// The head comes in by value, so it can be extended and handed back while the caller's list and
// the shared tail stay as they are.
std::vector<pw::Field> Concat(std::vector<pw::Field> head, const std::vector<pw::Field>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(RecorderTest, WireTable) {
  CheckAll({
      Row<sd::RecorderChannelEntry>(
          "zq.sd.RecorderChannelEntry",
          [](auto& m) {
            m.set_channel_name("c");
            m.set_channel_type("t");
          },
          {Req("0a 01 63"), Req("12 01 74")}),
  });
}

TEST(SparseDeviceEventsTest, WireTable) {
  CheckAll({
      // Device and user events.
      Row<sd::ConfigurationChangedEvent>(
          "zq.sd.ConfigurationChangedEvent",
          [](auto& m) {
            // The same setting goes into all three lists, so the expected fields differ only in
            // the tag: 0a, 12 and 1a.
            SetA5(m.add_settings());
            SetA5(m.add_changed_settings());
            SetA5(m.add_removed_settings());
          },
          {Rep("0a " + kSettingA5), Rep("12 " + kSettingA5), Rep("1a " + kSettingA5)}),
      PoseRow<sd::HeadposeResetEvent>("zq.sd.HeadposeResetEvent"),
      Row<sd::HandCenterResetEvent>(
          "zq.sd.HandCenterResetEvent",
          [](auto& m) {
            m.set_hand_index(1);
            SetIndexedPose(m);
          },
          Concat({Req("08 01")}, kIndexedPoseTail)),
      Row<sd::InputControllerResetEvent>(
          "zq.sd.InputControllerResetEvent",
          [](auto& m) {
            // Id 0 equals the default but is still written as 08 00, because it was set.
            m.set_controller_id(0);
            SetIndexedPose(m);
          },
          Concat({Req("08 00")}, kIndexedPoseTail)),
      // Duration is field 3 and the message id field 4.
      Row<sd::UserMessageEvent>(
          "zq.sd.UserMessageEvent",
          [](auto& m) {
            m.set_text("hi");
            m.set_category(sd::UserMessageCategory_3);
            // 300 needs two varint bytes, low seven bits first: 300 = 2 * 128 + 44, so 44 with the
            // continuation bit gives ac, then 02.
            m.set_duration(300);
            m.set_message_id(7);
          },
          {Req("0a 02 68 69"), Req("10 03"), Req("18 ac 02"), Req("20 07")}),
      Row<sd::CancelUserMessageEvent>("zq.sd.CancelUserMessageEvent", [](auto& m) { m.set_message_id(7); },
                                      {Req("08 07")}),
      // Recording and playback.
      Row<sd::AddChannelsEvent>(
          "zq.sd.AddChannelsEvent",
          [](auto& m) {
            auto* c = m.add_channels();
            c->set_channel_name("c");
            c->set_channel_type("t");
          },
          {Rep("0a 06 0a 01 63 12 01 74")}),
      Row<sd::AddRecordingsEvent>(
          "zq.sd.AddRecordingsEvent",
          [](auto& m) {
            m.set_session_name("s");
            m.add_recordings("r");
          },
          {Req("0a 01 73"), Rep("12 01 72")}),
      Row<sd::PlaybackArchiveLoadedEvent>(
          "zq.sd.PlaybackArchiveLoadedEvent",
          [](auto& m) {
            m.set_archive_path("p");
            // The timestamp is a message of its own, so its value 5 is wrapped: 12 02 opens field
            // 2 with two bytes and 08 05 is the value inside.
            m.mutable_timestamp()->set_value(5);
          },
          {Req("0a 01 70"), Req("12 02 08 05")}),
      Row<sd::PlaybackArchiveUnloadedEvent>("zq.sd.PlaybackArchiveUnloadedEvent",
                                            [](auto& m) { m.set_archive_path("p"); }, {Req("0a 01 70")}),
      SessionRow<sd::PlaybackSessionStartedEvent>("zq.sd.PlaybackSessionStartedEvent"),
      SessionRow<sd::PlaybackSessionStoppingEvent>("zq.sd.PlaybackSessionStoppingEvent"),
      SessionRow<sd::PlaybackSessionStoppedEvent>("zq.sd.PlaybackSessionStoppedEvent"),
      SessionRow<sd::RecordingSessionStartedEvent>("zq.sd.RecordingSessionStartedEvent"),
      SessionRow<sd::RecordingSessionStoppingEvent>("zq.sd.RecordingSessionStoppingEvent"),
      Row<sd::RecordingSessionStoppedEvent>(
          "zq.sd.RecordingSessionStoppedEvent",
          [](auto& m) {
            m.set_session_name("s");
            m.set_success(true);
          },
          {Req("0a 01 73"), Req("10 01")}),
      // Scene and view events.
      Row<sd::AnchorModeChangedEvent>("zq.sd.AnchorModeChangedEvent",
                                      [](auto& m) { m.set_mode(sd::AnchorMode_1); }, {Req("08 01")}),
      Row<sd::ManipulationModeChangedEvent>("zq.sd.ManipulationModeChangedEvent",
                                            [](auto& m) { m.set_mode(sd::ManipulationMode_3); }, {Req("08 03")}),
      Row<sd::ReferenceModeChangedEvent>("zq.sd.ReferenceModeChangedEvent",
                                         [](auto& m) { m.set_mode(sd::ReferenceMode_0); }, {Req("08 00")}),
      Row<sd::SceneViewCameraModeChangedEvent>("zq.sd.SceneViewCameraModeChangedEvent",
                                               [](auto& m) { m.set_mode(sd::SceneViewCameraMode_1); },
                                               {Req("08 01")}),
      Row<sd::DeviceViewCameraModeChangedEvent>("zq.sd.DeviceViewCameraModeChangedEvent",
                                                [](auto& m) { m.set_enabled(false); }, {Req("08 00")}),
      PoseRow<sd::SceneViewCameraResetEvent>("zq.sd.SceneViewCameraResetEvent"),
      PoseRow<sd::SceneViewCameraTransformChangedEvent>("zq.sd.SceneViewCameraTransformChangedEvent"),
      NodeListRow<sd::NodesDeletedEvent>("zq.sd.NodesDeletedEvent"),
      NodeListRow<sd::SelectedNodesChangedEvent>("zq.sd.SelectedNodesChangedEvent"),
      NodeListRow<sd::SelectedNodesDataChangedEvent>("zq.sd.SelectedNodesDataChangedEvent"),
      Row<sd::NodeParentChangedEvent>(
          "zq.sd.NodeParentChangedEvent",
          [](auto& m) {
            // Three different ids make a mix-up of node, old parent and new parent visible in the
            // bytes.
            m.mutable_node_id()->set_id("n");
            m.mutable_old_parent_id()->set_id("o");
            m.mutable_new_parent_id()->set_id("p");
          },
          {Req("0a 03 0a 01 6e"), Req("12 03 0a 01 6f"), Req("1a 03 0a 01 70")}),
      Row<sd::ModelLoadCompletedEvent>(
          "zq.sd.ModelLoadCompletedEvent",
          [](auto& m) {
            m.set_path("p");
            m.set_success(true);
            // Compared with the LoadRow messages, path and success keep their numbers and the node
            // list follows as field 3.
            m.add_node_ids()->set_id("n");
          },
          {Req("0a 01 70"), Req("10 01"), Rep("1a 03 0a 01 6e")}),
      LoadRow<sd::RoomLoadCompletedEvent>("zq.sd.RoomLoadCompletedEvent"),
      LoadRow<sd::SessionLoadCompletedEvent>("zq.sd.SessionLoadCompletedEvent"),
      Row<sd::SceneClearedEvent>("zq.sd.SceneClearedEvent"),
      Row<sd::PcfsClearedEvent>("zq.sd.PcfsClearedEvent"),
      Row<sd::ImageTargetRemovedEvent>(
          "zq.sd.ImageTargetRemovedEvent",
          [](auto& m) { m.set_target_id(std::numeric_limits<uint64_t>::max()); },
          {Req("08 ff ff ff ff ff ff ff ff ff 01")}),
  });
}

TEST(SparseDeviceEventsTest, UserMessageCategoryHasFourValues) {
  for (int n = -1; n <= 4; ++n) EXPECT_EQ(sd::UserMessageCategory_IsValid(n), n >= 0 && n <= 3) << n;
  // An event without a category reads as 0, which is also a valid category.
  EXPECT_EQ(sd::UserMessageEvent().category(), 0);
  // A fifth category is kept aside; the event then lacks its category.
  sd::UserMessageEvent e;
  // Empty text, category 4, duration 0 and message id 0: all but the category are acceptable, so
  // the failed parse comes from that field alone.
  const std::string bytes = Bytes("0a 00 10 04 18 00 20 00");
  EXPECT_FALSE(e.ParseFromString(bytes));
  // The partial parse skips the check for required fields, so the event can be inspected. Writing
  // it puts the unknown 10 04 behind the known fields, though it was read as the second.
  ASSERT_TRUE(e.ParsePartialFromString(bytes));
  EXPECT_FALSE(e.has_category());
  EXPECT_EQ(Hex(e.SerializePartialAsString()), HexOf("0a 00 18 00 20 00 10 04"));
}

// An embedded value that lacks a component makes the event incomplete, and a
// receiver's checked parse of it fails.
TEST(SparseDeviceEventsTest, IncompleteEmbeddedValuesMakeTheEventIncomplete) {
  sd::SceneViewCameraTransformChangedEvent camera;
  SetVec123(camera.mutable_position());
  auto* q = camera.mutable_orientation();
  q->set_x(0);
  q->set_y(0);
  q->set_z(0);
  EXPECT_EQ(q->w(), 1.0f);  // reads as 1 although unset
  EXPECT_FALSE(camera.IsInitialized());
  // Setting the default value by hand makes w present, and that alone completes the event.
  q->set_w(1);
  EXPECT_TRUE(camera.IsInitialized());

  sd::HeadposeResetEvent head;
  SetIdentity(head.mutable_orientation());
  head.mutable_position()->set_x(1);
  EXPECT_FALSE(head.IsInitialized());
  // An incomplete message has to be written with the partial form; the plain one expects all
  // required fields to be set.
  EXPECT_FALSE(sd::HeadposeResetEvent().ParseFromString(head.SerializePartialAsString()));

  sd::ModelLoadCompletedEvent model;
  model.set_path("p");
  model.set_success(true);
  EXPECT_TRUE(model.IsInitialized());
  // An empty list is fine, but an element that was added is checked like any embedded message, and
  // this one has no id.
  model.add_node_ids();  // no id
  EXPECT_FALSE(model.IsInitialized());

  sd::NodeParentChangedEvent parent;
  parent.mutable_node_id()->set_id("n");
  parent.mutable_old_parent_id()->set_id("o");
  // The mutable getter already creates the parent id and marks it present, so what is missing is
  // the text inside it.
  parent.mutable_new_parent_id();
  EXPECT_FALSE(parent.IsInitialized());

  sd::PlaybackArchiveLoadedEvent loaded;
  loaded.set_archive_path("p");
  // The same holds here: the timestamp exists, its value does not.
  loaded.mutable_timestamp();
  EXPECT_FALSE(loaded.IsInitialized());

  sd::AddChannelsEvent channels;
  // The entry lacks its channel type.
  channels.add_channels()->set_channel_name("c");
  EXPECT_FALSE(channels.IsInitialized());
  EXPECT_FALSE(sd::AddChannelsEvent().ParseFromString(channels.SerializePartialAsString()));

  sd::ConfigurationChangedEvent changed;
  changed.add_removed_settings()->set_name("k");
  EXPECT_FALSE(changed.IsInitialized());
  // A value of 0 is enough, since presence counts and not the number.
  changed.mutable_removed_settings(0)->mutable_value()->set_integer_value(0);
  EXPECT_TRUE(changed.IsInitialized());
}

// The two camera pose events share their encoding: only the type name tells
// them apart.
TEST(SparseDeviceEventsTest, CameraPoseEventsDifferOnlyByTypeName) {
  sd::SceneViewCameraResetEvent reset;
  SetVec123(reset.mutable_position());
  SetIdentity(reset.mutable_orientation());
  sd::SceneViewCameraTransformChangedEvent moved;
  // The parse succeeds because the bytes carry field numbers and no type name. A receiver must
  // therefore get the type from somewhere else.
  ASSERT_TRUE(moved.ParseFromString(reset.SerializeAsString()));
  EXPECT_EQ(moved.SerializeAsString(), reset.SerializeAsString());
  EXPECT_NE(moved.GetTypeName(), reset.GetTypeName());
}

}  // namespace
