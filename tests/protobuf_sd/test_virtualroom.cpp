// Virtual room requests and the scene view camera requests.
#include "virtualroom.pb.h"
#include "virtualroomperipheral.pb.h"
#include "wirecase.h"

#include <cstdint>

using namespace wire;
namespace sd = zq::sd;
using google::protobuf::MessageLite;

namespace {

// Node "n" as field 1 of a message.
const std::string kNodeN = "0a 03 0a 01 6e";

// The node of type 3 "b1" named "box" under "root", at the origin with unit
// scale, flag_8 set: 81 bytes.
const std::string kNode =
    "08 03 12 04 0a 02 62 31 22 0f 0d 00 00 00 00 15 00 00 00 00 1d 00 00 00 00 2a 14 0d 00 00 00 00 15 00 00 00 "
    "00 1d 00 00 00 00 25 00 00 80 3f 32 0f 0d 00 00 80 3f 15 00 00 80 3f 1d 00 00 80 3f 38 00 40 01 4a 03 62 6f 78 "
    "52 06 0a 04 72 6f 6f 74";

// Sets the fields a node must have and leaves out the optional vector_12 and the children, so that
// the result is exactly the 81 bytes of kNode. Tests that change a node or nest it start from
// here; a field added or changed here must be matched in kNode, in the NodeData row and in the
// length 51 (hex for 81) in front of kNode.
void FillNode(sd::NodeData* n) {
  n->set_type(sd::NodeType_3);
  n->mutable_node_id()->set_id("b1");
  auto* p = n->mutable_position();
  // Zero components are set one by one, since an unset one would leave the position incomplete.
  // Each takes five bytes, such as 0d 00 00 00 00, so position and scale are 15 bytes long.
  p->set_x(0);
  p->set_y(0);
  p->set_z(0);
  SetIdentity(n->mutable_rotation());
  auto* s = n->mutable_scale();
  s->set_x(1);
  s->set_y(1);
  s->set_z(1);
  // Two flags with different values show a swap: 38 00 for field 7 and 40 01 for field 8.
  n->set_flag_7(false);
  n->set_flag_8(true);
  n->set_name("box");
  // An id is a message with one text, so "root" is wrapped twice: 52 06 opens field 10 and 0a 04
  // the text in it.
  n->mutable_parent_id()->set_id("root");
}

template <class M>
Case NodeRow(std::string wireName) {
  return Row<M>(std::move(wireName), [](M& m) { m.mutable_node_id()->set_id("n"); }, {Req(kNodeN)});
}

// The bytes equal those of NodeRow, since one element of a list is encoded like a single field.
// Only Rep instead of Req tells the difference: this list may be empty.
template <class M>
Case NodeListRow(std::string wireName) {
  return Row<M>(std::move(wireName), [](M& m) { m.add_node_ids()->set_id("n"); }, {Rep(kNodeN)});
}

// Two lists of node ids: "a" as field 1 and "b" as field 2.
template <class M>
Case TwoListErrorRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        m.add_node_ids()->set_id("a");
        m.add_failed_node_ids()->set_id("b");
      },
      {Rep("0a 03 0a 01 61"), Rep("12 03 0a 01 62")});
}

template <class M>
Case SessionRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        m.set_session_path("s");
        // The lowest and the highest filter, each with its own tag 10: the list is written
        // unpacked. The packed form, one tag with a length and then the values, is read too, as a
        // later test shows.
        m.add_session_filters(sd::SessionFilter_0);
        m.add_session_filters(sd::SessionFilter_7);
      },
      {Req("0a 01 73"), Rep("10 00"), Rep("10 07")});
}

template <class M>
Case ResizeRow(std::string wireName) {
  return Row<M>(
      std::move(wireName),
      [](M& m) {
        // Both sizes need two varint bytes: 640 = 5 * 128 + 0 gives 80 05, and 480 = 3 * 128 + 96
        // gives e0 03.
        m.set_width(640);
        m.set_height(480);
        // Monitor info is optional but checked once it is there, so its fields are filled up to
        // the scale. Its length 0f is the sum 2 + 2 + 3 + 3 + 5: two zeros, two sizes and a float.
        auto* mi = m.mutable_monitor_info();
        mi->set_x(0);
        mi->set_y(0);
        mi->set_x_resolution(640);
        mi->set_y_resolution(480);
        mi->set_scale(1);
      },
      {Req("08 80 05"), Req("10 e0 03"), Opt("1a 0f 08 00 10 00 18 80 05 20 e0 03 2d 00 00 80 3f")});
}

// Adds four rows for one switch x: set request, its reply, get request, its reply. The names are
// put together from x, so "Lighting" gives "zq.sd.SetLightingEnabled" and the three others. The
// types come as template arguments and must be given in this order.
template <class Set, class SetReply, class Get, class GetReply>
void AddSwitch(std::vector<Case>& t, const std::string& x) {
  t.push_back(Row<Set>("zq.sd.Set" + x + "Enabled", [](Set& m) { m.set_enabled(true); }, {Req("08 01")}));
  t.push_back(Row<SetReply>("zq.sd.Set" + x + "Enabled.Reply", [](SetReply& m) { m.set_success(false); },
                            {Req("08 00")}));
  t.push_back(Row<Get>("zq.sd.Get" + x + "Enabled"));
  t.push_back(Row<GetReply>("zq.sd.Get" + x + "Enabled.Reply", [](GetReply& m) { m.set_enabled(false); },
                            {Req("08 00")}));
}
// X is used in two ways: pasted into the four type names and, as #X, turned into the text for the
// message names. The vector is taken from a local variable that must be called t.
#define SWITCH(X)                                                                                         \
  AddSwitch<sd::Set##X##Enabled, sd::Set##X##Enabled_Reply, sd::Get##X##Enabled, sd::Get##X##Enabled_Reply>( \
      t, #X)

// A selection transform: the vector (1, 2, 3), flag_2 true, flag_3 false,
// flag_4 true.
template <class M, class V>
Case SelectionRow(std::string wireName, V* (M::*vec)()) {
  // The member pointer vec says which vector to fill, as it has another name in each message:
  // position, rotation or scale. M is given by the caller and V follows from the pointer. The
  // filler keeps a copy of vec, so it still works after this function has returned.
  return Row<M>(
      std::move(wireName),
      [vec](M& m) {
        // The inner parentheses are needed: a call binds tighter than .*, so m.*vec() would not
        // compile.
        SetVec123((m.*vec)());
        m.set_flag_2(true);
        m.set_flag_3(false);
        m.set_flag_4(true);
      },
      {Req("0a 0f " + kVec123), Req("10 01"), Req("18 00"), Req("20 01")});
}

// Adds five rows for a mode x. The same value goes into the set request and the get reply, and
// both expect it in field, which must be the encoding of value as field 1: value 3 goes with "08
// 03". The set reply is empty, so the new mode is not echoed. Mode is deduced from value.
template <class Set, class SetReply, class SetError, class Get, class GetReply, class Mode>
void AddMode(std::vector<Case>& t, const std::string& x, Mode value, const std::string& field) {
  t.push_back(Row<Set>("zq.sd.Set" + x + "Mode", [value](Set& m) { m.set_mode(value); }, {Req(field)}));
  t.push_back(Row<SetReply>("zq.sd.Set" + x + "Mode.Reply"));
  t.push_back(ErrorRow<SetError>("zq.sd.Set" + x + "Mode.Error"));
  t.push_back(Row<Get>("zq.sd.Get" + x + "Mode"));
  t.push_back(Row<GetReply>("zq.sd.Get" + x + "Mode.Reply", [value](GetReply& m) { m.set_mode(value); },
                            {Req(field)}));
}
// Lists the five message types for one mode in the order AddMode takes them. It makes no text, so
// the name has to be given once more in the call and must match X.
#define MODE(X) sd::Set##X##Mode, sd::Set##X##Mode_Reply, sd::Set##X##Mode_Error, sd::Get##X##Mode, sd::Get##X##Mode_Reply

TEST(VirtualRoomTest, WireTable) {
  // The first 31 rows; the switches, the list rest and the modes are added to the same vector
  // below, and CheckAll runs once over all of them.
  std::vector<Case> t = {
      Row<sd::NodeID>("zq.sd.NodeID", [](auto& m) { m.set_id("abc"); }, {Req("0a 03 61 62 63")}),
      Row<sd::LoadModel>("zq.sd.LoadModel", [](auto& m) { m.set_model_path("m"); }, {Req("0a 01 6d")}),
      NodeRow<sd::LoadModel_Reply>("zq.sd.LoadModel.Reply"),
      ErrorRow<sd::LoadModel_Error>("zq.sd.LoadModel.Error"),
      Row<sd::LoadRoom>("zq.sd.LoadRoom", [](auto& m) { m.set_room_path("r"); }, {Req("0a 01 72")}),
      NodeRow<sd::LoadRoom_Reply>("zq.sd.LoadRoom.Reply"),
      ErrorRow<sd::LoadRoom_Error>("zq.sd.LoadRoom.Error"),
      Row<sd::AddRoom>("zq.sd.AddRoom", [](auto& m) { m.set_room_path("r"); }, {Req("0a 01 72")}),
      NodeRow<sd::AddRoom_Reply>("zq.sd.AddRoom.Reply"),
      ErrorRow<sd::AddRoom_Error>("zq.sd.AddRoom.Error"),
      Row<sd::CreatePrimitive>(
          "zq.sd.CreatePrimitive",
          [](auto& m) {
            m.set_primitive_type(sd::PrimitiveType_6);
            m.set_node_name("x");
          },
          {Req("08 06"), Opt("12 01 78")}),
      NodeRow<sd::CreatePrimitive_Reply>("zq.sd.CreatePrimitive.Reply"),
      ErrorRow<sd::CreatePrimitive_Error>("zq.sd.CreatePrimitive.Error"),
      SessionRow<sd::LoadSession>("zq.sd.LoadSession"),
      Row<sd::LoadSession_Reply>("zq.sd.LoadSession.Reply"),
      ErrorRow<sd::LoadSession_Error>("zq.sd.LoadSession.Error"),
      SessionRow<sd::SaveSession>("zq.sd.SaveSession"),
      Row<sd::SaveSession_Reply>("zq.sd.SaveSession.Reply"),
      ErrorRow<sd::SaveSession_Error>("zq.sd.SaveSession.Error"),
      Row<sd::ClearScene>("zq.sd.ClearScene"),
      Row<sd::ClearScene_Reply>("zq.sd.ClearScene.Reply"),
      Row<sd::IsLoading>("zq.sd.IsLoading"),
      Row<sd::IsLoading_Reply>(
          "zq.sd.IsLoading.Reply",
          [](auto& m) {
            m.set_loading(true);
            m.set_item("");
          },
          {Req("08 01"), Req("12 00")}),
      Row<sd::ConfigureDeviceViewCamera>("zq.sd.ConfigureDeviceViewCamera", [](auto& m) { m.set_enabled(false); },
                                         {Req("08 00")}),
      Row<sd::ConfigureDeviceViewCamera_Reply>("zq.sd.ConfigureDeviceViewCamera.Reply"),
      ResizeRow<sd::ResizeDeviceViewCamera>("zq.sd.ResizeDeviceViewCamera"),
      Row<sd::ResizeDeviceViewCamera_Reply>("zq.sd.ResizeDeviceViewCamera.Reply"),
      ResizeRow<sd::ResizeSceneViewCamera>("zq.sd.ResizeSceneViewCamera"),
      Row<sd::ResizeSceneViewCamera_Reply>("zq.sd.ResizeSceneViewCamera.Reply"),
      Row<sd::GetGizmoFilterProperties>("zq.sd.GetGizmoFilterProperties"),
      Row<sd::GetGizmoFilterProperties_Reply>(
          "zq.sd.GetGizmoFilterProperties.Reply",
          [](auto& m) {
            m.add_filter_properties("a");
            m.add_filter_properties("");
          },
          {Rep("0a 01 61"), Rep("0a 00")}),
  };
  SWITCH(MeshNodeRendering);
  SWITCH(GizmoNodeRendering);
  SWITCH(ViewGridRendering);
  SWITCH(MeshingFrustum);
  SWITCH(HeadposeViewFrustum);
  SWITCH(Texturing);
  SWITCH(Lighting);
  SWITCH(SceneBoundingVolume);
  SWITCH(AxisAlignedBoundingVolumes);
  SWITCH(ObjectAlignedBoundingVolumes);
  SWITCH(SubmeshBoundingVolumes);
  // The rotation as field 1, as the get and set replies carry it. The set request has the node id
  // there and moves the rotation to field 2, tag 12.
  const std::string rotation = "0a 14 " + kQuatIdentity;
  std::vector<Case> rest = {
      Row<sd::NodeData>(
          "zq.sd.NodeData",
          [](auto& m) {
            FillNode(&m);
            // FillNode leaves the optional vector out, so it is added here. Field 12 gives the tag
            // 62 (12 * 8 + 2 = 98), which is still one byte, as for field numbers up to 15.
            SetVec123(m.mutable_vector_12());
          },
          {Req("08 03"), Req("12 04 0a 02 62 31"),
           Req("22 0f 0d 00 00 00 00 15 00 00 00 00 1d 00 00 00 00"), Req("2a 14 " + kQuatIdentity),
           Req("32 0f 0d 00 00 80 3f 15 00 00 80 3f 1d 00 00 80 3f"), Req("38 00"), Req("40 01"),
           Req("4a 03 62 6f 78"), Req("52 06 0a 04 72 6f 6f 74"), Opt("62 0f " + kVec123)}),
      Row<sd::GetNodesOfType>(
          "zq.sd.GetNodesOfType",
          [](auto& m) {
            m.set_node_type(sd::NodeType_5);
            m.add_filters_2(sd::NodeFilter_1);
            m.add_filters_2(sd::NodeFilter_2);
            m.add_filters_3(sd::NodeFilter_1);
          },
          {Req("08 05"), Rep("10 01"), Rep("10 02"), Rep("18 01")}),
      Row<sd::GetNodesOfType_Reply>("zq.sd.GetNodesOfType.Reply", [](auto& m) { FillNode(m.add_nodes()); },
                                    {Rep("0a 51 " + kNode)}),
      Row<sd::GetSelectedNodes>("zq.sd.GetSelectedNodes"),
      NodeListRow<sd::GetSelectedNodes_Reply>("zq.sd.GetSelectedNodes.Reply"),
      NodeListRow<sd::GetNodes>("zq.sd.GetNodes"),
      Row<sd::GetNodes_Reply>("zq.sd.GetNodes.Reply", [](auto& m) { FillNode(m.add_nodes()); },
                              {Rep("0a 51 " + kNode)}),
      Row<sd::GetNodes_Error>(
          "zq.sd.GetNodes.Error",
          [](auto& m) {
            // The error can carry nodes beside the ids that failed. Each node is preceded by its
            // length 51, which is hex for 81.
            FillNode(m.add_nodes());
            m.add_failed_node_ids()->set_id("n");
          },
          {Rep("0a 51 " + kNode), Rep("12 03 0a 01 6e")}),
      Row<sd::SelectNodes>(
          "zq.sd.SelectNodes",
          [](auto& m) {
            m.add_node_ids()->set_id("a");
            // False must be set: flag_3 is required here, while in ParentNodes a field of the same
            // name is optional.
            m.set_flag_3(false);
          },
          {Rep("0a 03 0a 01 61"), Req("18 00")}),
      NodeListRow<sd::SelectNodes_Reply>("zq.sd.SelectNodes.Reply"),
      TwoListErrorRow<sd::SelectNodes_Error>("zq.sd.SelectNodes.Error"),
      NodeListRow<sd::DeselectNodes>("zq.sd.DeselectNodes"),
      NodeListRow<sd::DeselectNodes_Reply>("zq.sd.DeselectNodes.Reply"),
      TwoListErrorRow<sd::DeselectNodes_Error>("zq.sd.DeselectNodes.Error"),
      Row<sd::ClearSelectedNodes>("zq.sd.ClearSelectedNodes"),
      Row<sd::ClearSelectedNodes_Reply>("zq.sd.ClearSelectedNodes.Reply"),
      NodeListRow<sd::DeleteNodes>("zq.sd.DeleteNodes"),
      Row<sd::DeleteNodes_Reply>("zq.sd.DeleteNodes.Reply", [](auto& m) { m.add_deleted_node_ids()->set_id("n"); },
                                 {Rep(kNodeN)}),
      Row<sd::DeleteNodes_Error>(
          "zq.sd.DeleteNodes.Error",
          [](auto& m) {
            // The bytes are those of TwoListErrorRow, but the first list is called
            // deleted_node_ids, so that helper, which calls add_node_ids, does not fit.
            m.add_deleted_node_ids()->set_id("a");
            m.add_failed_node_ids()->set_id("b");
          },
          {Rep("0a 03 0a 01 61"), Rep("12 03 0a 01 62")}),
      Row<sd::ParentNodes>(
          "zq.sd.ParentNodes",
          [](auto& m) {
            m.add_node_ids()->set_id("n");
            // Parent and flag are both optional: a request without a parent is complete, but a
            // parent that is there needs its id.
            m.mutable_parent_id()->set_id("p");
            m.set_flag_3(true);
          },
          {Rep(kNodeN), Opt("12 03 0a 01 70"), Opt("18 01")}),
      Row<sd::ParentNodes_Reply>("zq.sd.ParentNodes.Reply", [](auto& m) { FillNode(m.add_nodes()); },
                                 {Rep("0a 51 " + kNode)}),
      Row<sd::ParentNodes_Error>(
          "zq.sd.ParentNodes.Error",
          [](auto& m) {
            m.set_message("no");
            m.add_failed_node_ids()->set_id("n");
            FillNode(m.add_nodes());
          },
          {Req("0a 02 6e 6f"), Rep("12 03 0a 01 6e"), Rep("1a 51 " + kNode)}),
      NodeRow<sd::GetNodePosition>("zq.sd.GetNodePosition"),
      Row<sd::GetNodePosition_Reply>("zq.sd.GetNodePosition.Reply",
                                     [](auto& m) { SetVec123(m.mutable_position()); }, {Req("0a 0f " + kVec123)}),
      ErrorRow<sd::GetNodePosition_Error>("zq.sd.GetNodePosition.Error"),
      // The position is field 3 of the set request.
      Row<sd::SetNodePosition>(
          "zq.sd.SetNodePosition",
          [](auto& m) {
            m.mutable_node_id()->set_id("n");
            SetVec123(m.mutable_position());
          },
          {Req(kNodeN), Req("1a 0f " + kVec123)}),
      Row<sd::SetNodePosition_Reply>("zq.sd.SetNodePosition.Reply",
                                     [](auto& m) { SetVec123(m.mutable_position()); }, {Req("0a 0f " + kVec123)}),
      ErrorRow<sd::SetNodePosition_Error>("zq.sd.SetNodePosition.Error"),
      NodeRow<sd::GetNodeRotation>("zq.sd.GetNodeRotation"),
      Row<sd::GetNodeRotation_Reply>("zq.sd.GetNodeRotation.Reply",
                                     [](auto& m) { SetIdentity(m.mutable_rotation()); }, {Req(rotation)}),
      ErrorRow<sd::GetNodeRotation_Error>("zq.sd.GetNodeRotation.Error"),
      Row<sd::SetNodeRotation>(
          "zq.sd.SetNodeRotation",
          [](auto& m) {
            m.mutable_node_id()->set_id("n");
            SetIdentity(m.mutable_rotation());
          },
          {Req(kNodeN), Req("12 14 " + kQuatIdentity)}),
      Row<sd::SetNodeRotation_Reply>("zq.sd.SetNodeRotation.Reply",
                                     [](auto& m) { SetIdentity(m.mutable_rotation()); }, {Req(rotation)}),
      ErrorRow<sd::SetNodeRotation_Error>("zq.sd.SetNodeRotation.Error"),
      NodeRow<sd::GetNodeScale>("zq.sd.GetNodeScale"),
      Row<sd::GetNodeScale_Reply>("zq.sd.GetNodeScale.Reply", [](auto& m) { SetVec123(m.mutable_scale()); },
                                  {Req("0a 0f " + kVec123)}),
      ErrorRow<sd::GetNodeScale_Error>("zq.sd.GetNodeScale.Error"),
      Row<sd::SetNodeScale>(
          "zq.sd.SetNodeScale",
          [](auto& m) {
            m.mutable_node_id()->set_id("n");
            SetVec123(m.mutable_scale());
          },
          {Req(kNodeN), Req("12 0f " + kVec123)}),
      Row<sd::SetNodeScale_Reply>("zq.sd.SetNodeScale.Reply", [](auto& m) { SetVec123(m.mutable_scale()); },
                                  {Req("0a 0f " + kVec123)}),
      ErrorRow<sd::SetNodeScale_Error>("zq.sd.SetNodeScale.Error"),
      Row<sd::SetNodeName>(
          "zq.sd.SetNodeName",
          [](auto& m) {
            m.mutable_node_id()->set_id("n");
            m.set_node_name("x");
          },
          {Req(kNodeN), Req("12 01 78")}),
      // The reply carries the name, not a success flag.
      Row<sd::SetNodeName_Reply>("zq.sd.SetNodeName.Reply", [](auto& m) { m.set_node_name(""); }, {Req("0a 00")}),
      ErrorRow<sd::SetNodeName_Error>("zq.sd.SetNodeName.Error"),
      SelectionRow<sd::SetSelectionPosition>("zq.sd.SetSelectionPosition",
                                             &sd::SetSelectionPosition::mutable_position),
      Row<sd::SetSelectionPosition_Reply>("zq.sd.SetSelectionPosition.Reply"),
      ErrorRow<sd::SetSelectionPosition_Error>("zq.sd.SetSelectionPosition.Error"),
      // The rotation is a vector like the position.
      SelectionRow<sd::SetSelectionRotation>("zq.sd.SetSelectionRotation",
                                             &sd::SetSelectionRotation::mutable_rotation),
      Row<sd::SetSelectionRotation_Reply>("zq.sd.SetSelectionRotation.Reply"),
      ErrorRow<sd::SetSelectionRotation_Error>("zq.sd.SetSelectionRotation.Error"),
      SelectionRow<sd::SetSelectionScale>("zq.sd.SetSelectionScale", &sd::SetSelectionScale::mutable_scale),
      Row<sd::SetSelectionScale_Reply>("zq.sd.SetSelectionScale.Reply"),
      ErrorRow<sd::SetSelectionScale_Error>("zq.sd.SetSelectionScale.Error"),
      Row<sd::AddImageTarget>("zq.sd.AddImageTarget"),
      Row<sd::AddImageTarget_Reply>("zq.sd.AddImageTarget.Reply",
                                    [](auto& m) { m.set_target_id(UINT64_MAX); },
                                    {Req("08 ff ff ff ff ff ff ff ff ff 01")}),
      ErrorRow<sd::AddImageTarget_Error>("zq.sd.AddImageTarget.Error"),
      Row<sd::RemoveImageTarget>("zq.sd.RemoveImageTarget", [](auto& m) { m.set_target_id(1); }, {Req("08 01")}),
      Row<sd::RemoveImageTarget_Reply>("zq.sd.RemoveImageTarget.Reply"),
      ErrorRow<sd::RemoveImageTarget_Error>("zq.sd.RemoveImageTarget.Error"),
      Row<sd::GetAllImageTargets>("zq.sd.GetAllImageTargets"),
      Row<sd::GetAllImageTargets_Reply>(
          "zq.sd.GetAllImageTargets.Reply",
          [](auto& m) {
            // Numbers in a list are written unpacked as well: 08 01 and then 08 ac 02, where ac 02
            // is 300 = 2 * 128 + 44.
            m.add_target_ids(1);
            m.add_target_ids(300);
          },
          {Rep("08 01"), Rep("08 ac 02")}),
  };
  t.insert(t.end(), rest.begin(), rest.end());
  AddMode<MODE(Manipulation)>(t, "Manipulation", sd::ManipulationMode_3, "08 03");
  AddMode<MODE(Reference)>(t, "Reference", sd::ReferenceMode_1, "08 01");
  AddMode<MODE(Anchor)>(t, "Anchor", sd::AnchorMode_1, "08 01");
  // 31 rows at the start, 44 from the switches, 60 in rest and 15 from the modes. The check
  // notices a row that was dropped; a new row needs a new number here.
  EXPECT_EQ(t.size(), 150u);
  CheckAll(t);
}

TEST(VirtualRoomPeripheralTest, WireTable) {
  // The camera messages carry no node id, so position and rotation are field 1 in the set requests
  // and in the get replies, and one text serves both.
  const std::string position = "0a 0f " + kVec123;
  const std::string rotation = "0a 14 " + kQuatIdentity;
  CheckAll({
      Row<sd::GetSceneViewCameraPosition>("zq.sd.GetSceneViewCameraPosition"),
      Row<sd::GetSceneViewCameraPosition_Reply>("zq.sd.GetSceneViewCameraPosition.Reply",
                                                [](auto& m) { SetVec123(m.mutable_position()); }, {Req(position)}),
      ErrorRow<sd::GetSceneViewCameraPosition_Error>("zq.sd.GetSceneViewCameraPosition.Error"),
      Row<sd::SetSceneViewCameraPosition>("zq.sd.SetSceneViewCameraPosition",
                                          [](auto& m) { SetVec123(m.mutable_position()); }, {Req(position)}),
      Row<sd::SetSceneViewCameraPosition_Reply>("zq.sd.SetSceneViewCameraPosition.Reply",
                                                [](auto& m) { m.set_success(false); }, {Req("08 00")}),
      ErrorRow<sd::SetSceneViewCameraPosition_Error>("zq.sd.SetSceneViewCameraPosition.Error"),
      Row<sd::GetSceneViewCameraRotation>("zq.sd.GetSceneViewCameraRotation"),
      Row<sd::GetSceneViewCameraRotation_Reply>("zq.sd.GetSceneViewCameraRotation.Reply",
                                                [](auto& m) { SetIdentity(m.mutable_rotation()); }, {Req(rotation)}),
      ErrorRow<sd::GetSceneViewCameraRotation_Error>("zq.sd.GetSceneViewCameraRotation.Error"),
      Row<sd::SetSceneViewCameraRotation>("zq.sd.SetSceneViewCameraRotation",
                                          [](auto& m) { SetIdentity(m.mutable_rotation()); }, {Req(rotation)}),
      Row<sd::SetSceneViewCameraRotation_Reply>("zq.sd.SetSceneViewCameraRotation.Reply",
                                                [](auto& m) { m.set_success(true); }, {Req("08 01")}),
      Row<sd::SetSceneViewCameraRotation_Error>("zq.sd.SetSceneViewCameraRotation.Error",
                                                [](auto& m) { m.set_message("busy"); }, {Req("0a 04 62 75 73 79")}),
      Row<sd::ResetSceneViewCamera>("zq.sd.ResetSceneViewCamera"),
      Row<sd::ResetSceneViewCamera_Reply>("zq.sd.ResetSceneViewCamera.Reply"),
      // Unlike the virtual room's mode setters, this reply carries the mode.
      Row<sd::SetSceneViewCameraMode>("zq.sd.SetSceneViewCameraMode",
                                      [](auto& m) { m.set_mode(sd::SceneViewCameraMode_1); }, {Req("08 01")}),
      Row<sd::SetSceneViewCameraMode_Reply>("zq.sd.SetSceneViewCameraMode.Reply",
                                            [](auto& m) { m.set_mode(sd::SceneViewCameraMode_1); }, {Req("08 01")}),
      Row<sd::GetSceneViewCameraMode>("zq.sd.GetSceneViewCameraMode"),
      Row<sd::GetSceneViewCameraMode_Reply>("zq.sd.GetSceneViewCameraMode.Reply",
                                            [](auto& m) { m.set_mode(sd::SceneViewCameraMode_0); }, {Req("08 00")}),
  });
}

// Calls the check function of each enumeration for the numbers from -2 to 22, which reaches past
// the highest value, 19 of NodeType. It relies on the values having no gaps between lo and hi,
// both of which belong to the range. NodeFilter starts at 1, so 0 is refused there.
TEST(VirtualRoomTest, EnumerationsAcceptExactlyTheirValues) {
  const struct {
    const char* name;
    bool (*valid)(int);
    int lo;
    int hi;
  } enums[] = {
      {"AnchorMode", sd::AnchorMode_IsValid, 0, 1},
      {"ManipulationMode", sd::ManipulationMode_IsValid, 0, 3},
      {"NodeFilter", sd::NodeFilter_IsValid, 1, 2},
      {"NodeType", sd::NodeType_IsValid, 0, 19},
      {"PrimitiveType", sd::PrimitiveType_IsValid, 0, 6},
      {"ReferenceMode", sd::ReferenceMode_IsValid, 0, 1},
      {"SessionFilter", sd::SessionFilter_IsValid, 0, 7},
      {"SceneViewCameraMode", sd::SceneViewCameraMode_IsValid, 0, 1},
  };
  for (const auto& e : enums)
    for (int n = -2; n <= 22; ++n) EXPECT_EQ(e.valid(n), n >= e.lo && n <= e.hi) << e.name << " " << n;
}

// 3.21 keeps an invalid value of a repeated enumeration as an unknown field in
// the packed form too (the older runtime dropped it there).
TEST(VirtualRoomTest, RepeatedEnumerationsInPackedAndUnpackedForm) {
  sd::LoadSession s;
  // Packed: 12 02 is field 2 with two bytes, the values 0 and 7. The reader takes this form
  // although the field is written unpacked, so the bytes come back as 10 00 10 07.
  ASSERT_TRUE(s.ParseFromString(Bytes("0a 01 73 12 02 00 07")));
  ASSERT_EQ(s.session_filters_size(), 2);
  EXPECT_EQ(s.session_filters(0), 0);
  EXPECT_EQ(s.session_filters(1), 7);
  EXPECT_EQ(Hex(s.SerializeAsString()), HexOf("0a 01 73 10 00 10 07"));

  // Parsing clears the message first, so s can be used again and the size is 2, not 4. The value 9
  // is outside 0 to 7 and leaves the list; it becomes an unknown varint with a tag of its own, 10
  // 09, and is written behind the valid filters, so its place between 0 and 7 is lost.
  ASSERT_TRUE(s.ParseFromString(Bytes("0a 01 73 12 03 00 09 07")));
  ASSERT_EQ(s.session_filters_size(), 2);
  EXPECT_EQ(s.session_filters(1), 7);
  EXPECT_EQ(Hex(s.unknown_fields()), HexOf("10 09"));
  EXPECT_EQ(Hex(s.SerializeAsString()), HexOf("0a 01 73 10 00 10 07 10 09"));

  ASSERT_TRUE(s.ParseFromString(Bytes("0a 01 73 10 09")));
  EXPECT_EQ(s.session_filters_size(), 0);
  EXPECT_EQ(Hex(s.SerializeAsString()), HexOf("0a 01 73 10 09"));

  // Both forms in one payload append in the order read.
  ASSERT_TRUE(s.ParseFromString(Bytes("0a 01 73 10 03 12 02 01 02 10 04")));
  ASSERT_EQ(s.session_filters_size(), 4);
  EXPECT_EQ(s.session_filters(0), 3);
  EXPECT_EQ(s.session_filters(3), 4);

  sd::GetNodesOfType n;
  // 0 is no filter here, so it is set aside and comes back last, after the 1 and 2 that stood
  // around it.
  ASSERT_TRUE(n.ParseFromString(Bytes("08 05 10 01 10 00 10 02")));
  ASSERT_EQ(n.filters_2_size(), 2);
  EXPECT_EQ(n.filters_2(0), sd::NodeFilter_1);
  EXPECT_EQ(n.filters_2(1), sd::NodeFilter_2);
  EXPECT_EQ(Hex(n.SerializeAsString()), HexOf("08 05 10 01 10 02 10 00"));
  ASSERT_TRUE(n.ParseFromString(Bytes("08 05 12 02 01 02")));
  EXPECT_EQ(n.filters_2_size(), 2);
  EXPECT_EQ(Hex(n.SerializeAsString()), HexOf("08 05 10 01 10 02"));

  sd::GetAllImageTargets_Reply ids;
  // Three bytes hold two ids, 01 and ac 02: the length counts bytes, not elements.
  ASSERT_TRUE(ids.ParseFromString(Bytes("0a 03 01 ac 02")));
  ASSERT_EQ(ids.target_ids_size(), 2);
  EXPECT_EQ(ids.target_ids(1), 300u);
  EXPECT_EQ(Hex(ids.SerializeAsString()), HexOf("08 01 08 ac 02"));
}

TEST(VirtualRoomTest, NodeDataEncodingAndCompleteness) {
  sd::NodeData node;
  FillNode(&node);
  EXPECT_EQ(node.ByteSizeLong(), 81u);
  EXPECT_EQ(Hex(node.SerializeAsString()), Hex(Bytes(kNode)));

  // Children nest whole nodes and keep their order; one incomplete child at
  // any depth makes the node incomplete.
  FillNode(node.add_children());
  FillNode(node.add_children());
  node.mutable_children(1)->set_name("second");
  sd::NodeData parsed;
  ASSERT_TRUE(parsed.ParseFromString(node.SerializeAsString()));
  ASSERT_EQ(parsed.children_size(), 2);
  EXPECT_EQ(parsed.children(1).name(), "second");
  FillNode(node.mutable_children(0)->add_children());
  // Clearing the name of a grandchild is enough: the check goes down through child 0 and the outer
  // node is refused, though its own required fields are all set.
  node.mutable_children(0)->mutable_children(0)->clear_name();
  EXPECT_FALSE(node.IsInitialized());
  EXPECT_FALSE(parsed.ParseFromString(node.SerializePartialAsString()));

  // An optional vector must be complete when present.
  sd::NodeData withVector;
  FillNode(&withVector);
  withVector.mutable_vector_12()->set_x(1);
  withVector.mutable_vector_12()->set_y(1);
  EXPECT_FALSE(withVector.IsInitialized());

  // A field 3 is unknown and written back after field 12.
  sd::NodeData unknown;
  // 18 07 is field 3 with the value 7. It is read first but written last, because unknown fields
  // are kept apart and follow the known ones.
  ASSERT_TRUE(unknown.ParseFromString(Bytes("18 07 " + kNode + " 62 0f " + kVec123)));
  EXPECT_EQ(Hex(unknown.SerializeAsString()), Hex(Bytes(kNode + " 62 0f " + kVec123 + " 18 07")));

  // A type outside 0 to 19 leaves the node without its type.
  sd::NodeData badType;
  // Drops the first five characters, "08 03", and puts "08 14" in their place: 14 hex is 20, one
  // past the highest type. The rest starts with its space, so the bytes stay separated.
  const std::string bytes = Bytes("08 14" + kNode.substr(5));
  EXPECT_FALSE(badType.ParseFromString(bytes));
  ASSERT_TRUE(badType.ParsePartialFromString(bytes));
  EXPECT_FALSE(badType.has_type());
  // 0 is a valid type as well, so only has_type shows that it is missing.
  EXPECT_EQ(badType.type(), 0);

  // An unset rotation reads as the identity.
  EXPECT_EQ(sd::NodeData::default_instance().rotation().w(), 1.0f);
}

// Completeness reaches into embedded identifiers, vectors and monitor info.
TEST(VirtualRoomTest, IncompleteEmbeddedValues) {
  sd::ResizeDeviceViewCamera resize;
  resize.set_width(640);
  resize.set_height(480);
  // Width and height are enough as long as no monitor info is there.
  EXPECT_TRUE(resize.IsInitialized());
  auto* mi = resize.mutable_monitor_info();
  mi->set_x(0);
  mi->set_y(0);
  mi->set_x_resolution(640);
  mi->set_y_resolution(480);
  EXPECT_FALSE(resize.IsInitialized());

  sd::ParentNodes parent;
  // This request has no required field of its own, so even an empty one is complete; creating the
  // parent id without text changes that.
  EXPECT_TRUE(parent.IsInitialized());
  parent.mutable_parent_id();
  EXPECT_FALSE(parent.IsInitialized());

  sd::LoadRoom_Reply room;
  room.mutable_node_id();
  EXPECT_FALSE(room.IsInitialized());

  sd::SelectNodes select;
  // The required flag is set first, so that only the id without text can be the cause.
  select.set_flag_3(true);
  select.add_node_ids();
  EXPECT_FALSE(select.IsInitialized());

  sd::SetSceneViewCameraPosition camera;
  camera.mutable_position()->set_x(1);
  camera.mutable_position()->set_y(2);
  EXPECT_FALSE(camera.IsInitialized());

  // The vector of a node position request is field 3; as field 2 it is unknown.
  sd::SetNodePosition moved;
  // The tag 12 announces a length, and such a field can be skipped and kept without knowing its
  // type. The parse gets through the bytes and fails only on the missing position.
  EXPECT_FALSE(moved.ParseFromString(Bytes(kNodeN + " 12 0f " + kVec123)));
  ASSERT_TRUE(moved.ParsePartialFromString(Bytes(kNodeN + " 12 0f " + kVec123)));
  EXPECT_FALSE(moved.has_position());

  // A fourth component inside a selection vector is the vector's own unknown
  // field; the request stays complete.
  sd::SetSelectionRotation rotation;
  // The vector takes 20 bytes (14) instead of 15. y holds 00 00 b4 42, which is 42b40000 or 90,
  // and 25 is field 4 as a float with the value 1.
  ASSERT_TRUE(rotation.ParseFromString(
      Bytes("0a 14 0d 00 00 00 00 15 00 00 b4 42 1d 00 00 00 00 25 00 00 80 3f 10 00 18 01 20 00")));
  EXPECT_EQ(rotation.rotation().y(), 90.0f);
  EXPECT_EQ(Hex(rotation.rotation().unknown_fields()), HexOf("25 00 00 80 3f"));
}

TEST(VirtualRoomTest, RequiredFieldsAndUnknownValuesRoundTrip) {
  // Out-of-range modes are kept aside and written back; the mode stays unset.
  struct {
    // The cases hold messages of different types, so they are kept by pointer to the common base
    // class, which is enough to parse, check and write them.
    std::unique_ptr<MessageLite> msg;
    const char* bytes;
  } cases[] = {
      {std::make_unique<sd::SetAnchorMode>(), "08 05"},
      {std::make_unique<sd::GetManipulationMode_Reply>(), "08 04"},
      {std::make_unique<sd::GetReferenceMode_Reply>(), "08 02"},
      {std::make_unique<sd::SetSceneViewCameraMode_Reply>(), "08 02"},
      {std::make_unique<sd::CreatePrimitive>(), "08 07"},
      {std::make_unique<sd::GetNodesOfType>(), "08 14"},
      // A declared bool number carrying a length-delimited value.
      {std::make_unique<sd::SetLightingEnabled>(), "0a 00"},
  };
  // By reference, since the pointers in the cases cannot be copied. The value in each case belongs
  // to a required field, so setting it aside makes the checked parse fail, the partial parse pass
  // and the message incomplete. The bytes must come out as they went in.
  for (auto& c : cases) {
    SCOPED_TRACE(c.msg->GetTypeName());
    EXPECT_FALSE(c.msg->ParseFromString(Bytes(c.bytes)));
    ASSERT_TRUE(c.msg->ParsePartialFromString(Bytes(c.bytes)));
    EXPECT_FALSE(c.msg->IsInitialized());
    EXPECT_EQ(Hex(c.msg->SerializePartialAsString()), HexOf(c.bytes));
  }

  sd::SetSceneViewCameraMode_Reply mode;
  ASSERT_TRUE(mode.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(mode.mode(), sd::SceneViewCameraMode_1);

  // Any non-zero varint is true and is written back as 1.
  sd::SetTexturingEnabled on;
  // The number 2 is lost in the bool, so this payload does not come back byte for byte, unlike the
  // cases above.
  ASSERT_TRUE(on.ParseFromString(Bytes("08 02")));
  EXPECT_TRUE(on.enabled());
  EXPECT_EQ(Hex(on.SerializeAsString()), HexOf("08 01"));

  // An undeclared field of an empty request is kept and written back.
  sd::GetLightingEnabled get;
  // The get request declares no fields, so nothing can be missing and the checked parse succeeds.
  ASSERT_TRUE(get.ParseFromString(Bytes("08 01")));
  EXPECT_EQ(Hex(get.SerializeAsString()), HexOf("08 01"));

  sd::GetSceneViewCameraRotation_Reply unset;
  // The reply has no rotation, yet its getter gives a usable identity. Only has_rotation tells a
  // missing rotation from an identity that was sent.
  EXPECT_FALSE(unset.has_rotation());
  EXPECT_EQ(unset.rotation().w(), 1.0f);
  EXPECT_EQ(unset.rotation().x(), 0.0f);
}

}  // namespace
