// Wire contract of the device API schemas: hand tracking, input controllers,
// head and eye tracking, audio, meshing, image tracking, ray casts,
// persistent coordinate frames, identity and planes.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "audio.pb.h"
#include "eyetracking.pb.h"
#include "handtracking.pb.h"
#include "headtracking.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "persistentcoordframe.pb.h"
#include "planes.pb.h"
#include "protowire.h"
#include "schemasamples.h"
#include "raycast.pb.h"

using namespace pw;
using namespace samples;
using namespace zq::sd;

namespace {

// Payload of a packed bool list holding true, false, true: one byte per element, 01 00 01, with no
// tag or length of its own. The caller wraps it in a length-delimited field. In field 5 of the
// hand state it becomes 2A 03 01 00 01, the run that GoldenBytes spells out by hand.
std::string PackedBools() { return Bytes({1, 0, 1}); }

}  // namespace

// Pins field numbers, wire types and required fields for the hand tracking messages. The nested
// payloads are built first because several rows embed them, and a parent with an incomplete
// required child is itself incomplete.
TEST(SchemaDeviceApi, HandTrackingWire) {
  // Smallest complete hand: just the required fields 1, 2 and 6. Key pose 9 is NoHand, the
  // default, but it must still be sent because a required field counts only when it is present on
  // the wire.
  const std::string hand = Msg({V(1, 9), F(2, 1.0f), L(6, Vec3())});
  const std::string data = Msg({L(1, hand), L(2, hand)});
  // Includes the packed mask in field 1 although it is not required, so the nested configuration
  // also carries a list. The value 2 in fields 3 and 4 is the highest that EnumRanges accepts for
  // the filter level enums.
  const std::string config = Msg({L(1, PackedBools()), V(2, 1), V(3, 2), V(4, 2)});
  const std::string keypoint = Msg({L(1, Uid()), V(2, 1)});
  // A row ties a generated C++ type to its full proto name. Nested messages differ between the
  // two: C++ joins the names with an underscore, proto with a dot, as in
  // ZQHandTrackingCreate_Reply and ZQHandTrackingCreate.Reply. Entries in Req stand for required
  // fields, bare ones for optional or repeated fields. A field number given twice, such as 3 in
  // the hand state, is a repeated field written with one tag per element.
  CheckRows({
      Row<ZQHandTrackingHandState>("zq.sd.ZQHandTrackingHandState",
                                   {Req(V(1, 10)), Req(F(2, 0.5f)), F(3, 0.1f), F(3, 0.2f), F(4, 0.3f),
                                    L(5, PackedBools()), Req(L(6, Vec3())), V(7, 1)}),
      Row<ZQHandTrackingData>("zq.sd.ZQHandTrackingData", {Req(L(1, hand)), Req(L(2, hand))}),
      Row<ZQHandTrackingCreate>("zq.sd.ZQHandTrackingCreate", {}),
      Row<ZQHandTrackingCreate_Reply>("zq.sd.ZQHandTrackingCreate.Reply", {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQHandTrackingDestroy>("zq.sd.ZQHandTrackingDestroy", {Req(L(1, Handle()))}),
      Row<ZQHandTrackingDestroy_Reply>("zq.sd.ZQHandTrackingDestroy.Reply", {Req(V(1, kI32))}),
      Row<ZQHandTrackingConfiguration>("zq.sd.ZQHandTrackingConfiguration",
                                       {L(1, PackedBools()), Req(V(2, 1)), Req(V(3, 2)), Req(V(4, 2))}),
      Row<ZQHandTrackingSetConfiguration>("zq.sd.ZQHandTrackingSetConfiguration",
                                          {Req(L(1, Handle())), Req(L(2, config))}),
      Row<ZQHandTrackingSetConfiguration_Reply>("zq.sd.ZQHandTrackingSetConfiguration.Reply", {Req(V(1, 0))}),
      Row<ZQHandTrackingGetConfiguration>("zq.sd.ZQHandTrackingGetConfiguration", {Req(L(1, Handle()))}),
      Row<ZQHandTrackingGetConfiguration_Reply>("zq.sd.ZQHandTrackingGetConfiguration.Reply",
                                                {Req(V(1, kI32)), Req(L(2, config))}),
      Row<ZQHandTrackingGetData>("zq.sd.ZQHandTrackingGetData", {Req(L(1, Handle()))}),
      Row<ZQHandTrackingGetData_Reply>("zq.sd.ZQHandTrackingGetData.Reply", {Req(V(1, kI32)), Req(L(2, data))}),
      Row<ZQKeyPointState>("zq.sd.ZQKeyPointState", {Req(L(1, Uid())), Req(V(2, 1))}),
      Row<ZQHandTrackingStaticData>("zq.sd.ZQHandTrackingStaticData", {L(1, keypoint), L(2, keypoint)}),
      Row<ZQHandTrackingGetStaticData>("zq.sd.ZQHandTrackingGetStaticData", {Req(L(1, Handle()))}),
      Row<ZQHandTrackingGetStaticData_Reply>("zq.sd.ZQHandTrackingGetStaticData.Reply",
                                             {Req(V(1, kI32)), Req(L(2, Msg({L(1, keypoint)})))}),
  });
}

// Covers controller state, touchpad and hand gestures, and the LED and vibration feedback calls.
// Enum fields are mostly given the top value of their range, so a schema that loses its last
// enumerator would no longer accept the row.
TEST(SchemaDeviceApi, InputWire) {
  // All eight gesture fields are required, so the nested copy has to list them in full. Field 2
  // uses 11 and field 3 uses 9, the upper ends of the gesture type and gesture direction ranges.
  const std::string gesture =
      Msg({L(1, Vec3()), V(2, 11), V(3, 9), F(4, 1.0f), F(5, 2.0f), F(6, 3.0f), F(7, 4.0f), F(8, 5.0f)});
  // Only the required controller fields appear here. Fields 1, 2, 3 and 10 are left out because
  // the controller is complete without them; the controller row below supplies them. Zeros in 7
  // and 9 are still sent, since leaving them out would make the message incomplete.
  const std::string controller = Msg({F(4, 0.5f), V(6, 1), V(7, 0), V(8, 1), V(9, 0), V(11, 1), L(12, gesture),
                                      V(13, 2), V(14, 1), V(15, 2), U(16, 1)});
  const std::string stream = Msg({V(1, 1), V(2, 3)});
  // One stream is enough because field 2 is a list. The element must itself be complete, though:
  // the required-field check also descends into the elements of repeated messages.
  const std::string controllerState = Msg({U(1, 1), L(2, stream), V(3, 3)});
  // Repeated fields get two entries in their rows, such as field 3 of the controller and field 2
  // of ZQControllerState. A field changed to a singular one would merge the two entries into one
  // and write back fewer bytes.
  CheckRows({
      Row<ZQInputControllerState>("zq.sd.ZQInputControllerState",
                                  {Req(U(1, kU32)), Req(L(2, controller)), Req(U(3, kU64))}),
      Row<ZQInputControllerState_Controller>(
          "zq.sd.ZQInputControllerState.Controller",
          {L(1, Vec3()), L(2, Quat()), L(3, Vec3()), L(3, Vec3()), Req(F(4, 0.5f)), Req(V(6, 1)), Req(V(7, 1)),
           Req(V(8, 1)), Req(V(9, 1)), L(10, Bytes({1, 0})), Req(V(11, 1)), Req(L(12, gesture)), Req(V(13, 2)),
           Req(V(14, 2)), Req(V(15, 1)), Req(U(16, kU32))}),
      Row<ZQInputControllerTouchpadGesture>("zq.sd.ZQInputControllerTouchpadGesture",
                                            {Req(L(1, Vec3())), Req(V(2, 11)), Req(V(3, 9)), Req(F(4, 1.0f)),
                                             Req(F(5, 2.0f)), Req(F(6, 3.0f)), Req(F(7, 4.0f)), Req(F(8, 5.0f))}),
      Row<ZQControllerSystemState>("zq.sd.ZQControllerSystemState",
                                   {L(1, controllerState), L(1, controllerState), Req(V(2, 3))}),
      Row<ZQControllerState>("zq.sd.ZQControllerState", {Req(U(1, kU32)), L(2, stream), L(2, stream), Req(V(3, 3))}),
      Row<ZQControllerStream>("zq.sd.ZQControllerStream", {Req(V(1, 1)), Req(V(2, 3))}),
      Row<ZQInputHandGesture>("zq.sd.ZQInputHandGesture", {Req(L(1, Vec3())), Req(V(2, 16))}),
      Row<ZQInputStartControllerFeedbackPatternLED>("zq.sd.ZQInputStartControllerFeedbackPatternLED",
                                                    {Req(U(1, kU32)), Req(V(2, 19)), Req(U(3, kU32)), Req(V(4, 15))}),
      Row<ZQInputStartControllerFeedbackPatternLED_Reply>("zq.sd.ZQInputStartControllerFeedbackPatternLED.Reply",
                                                          {Req(V(1, kI32))}),
      Row<ZQInputStartControllerFeedbackPatternEffectLED>(
          "zq.sd.ZQInputStartControllerFeedbackPatternEffectLED",
          {Req(U(1, kU32)), Req(V(2, 5)), Req(V(3, 2)), Req(V(4, 19)), Req(V(5, 15)), Req(U(6, kU32))}),
      Row<ZQInputStartControllerFeedbackPatternEffectLED_Reply>(
          "zq.sd.ZQInputStartControllerFeedbackPatternEffectLED.Reply", {Req(V(1, kI32))}),
      Row<ZQInputStartControllerFeedbackPatternVibe>("zq.sd.ZQInputStartControllerFeedbackPatternVibe",
                                                     {Req(U(1, kU32)), Req(V(2, 9)), Req(V(3, 2))}),
      Row<ZQInputStartControllerFeedbackPatternVibe_Reply>("zq.sd.ZQInputStartControllerFeedbackPatternVibe.Reply",
                                                           {Req(V(1, kI32))}),
  });
}

// Eye tracking and audio share a test but no payloads. Head tracking has no rows here; its enums
// are checked in EnumRanges.
TEST(SchemaDeviceApi, EyeTrackingAndAudioWire) {
  // A complete eye state: three confidences and four varints, all required. The zeros are real
  // entries on the wire, because with explicit presence a zero that was set differs from a field
  // that was never set.
  const std::string state =
      Msg({F(1, 1.0f), F(2, 1.0f), F(3, 1.0f), V(4, 0), V(5, 0), V(6, 0), V(7, 0)});
  // The static data reply carries a nested message with fields 1, 2 and 3 present, because that
  // message requires them too. The stand-alone ZQEyeTrackingStaticData row fills the same three
  // fields with Uid payloads.
  CheckRows({
      Row<ZQEyeTrackingCreate>("zq.sd.ZQEyeTrackingCreate", {}),
      Row<ZQEyeTrackingCreate_Reply>("zq.sd.ZQEyeTrackingCreate.Reply", {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQEyeTrackingDestroy>("zq.sd.ZQEyeTrackingDestroy", {Req(L(1, Handle()))}),
      Row<ZQEyeTrackingDestroy_Reply>("zq.sd.ZQEyeTrackingDestroy.Reply", {Req(V(1, kI32))}),
      Row<ZQEyeTrackingGetState>("zq.sd.ZQEyeTrackingGetState", {Req(L(1, Handle()))}),
      Row<ZQEyeTrackingGetState_Reply>("zq.sd.ZQEyeTrackingGetState.Reply", {Req(V(1, kI32)), Req(L(2, state))}),
      Row<ZQEyeTrackingGetStaticData>("zq.sd.ZQEyeTrackingGetStaticData", {Req(L(1, Handle()))}),
      Row<ZQEyeTrackingGetStaticData_Reply>("zq.sd.ZQEyeTrackingGetStaticData.Reply",
                                            {Req(V(1, kI32)), Req(L(2, Msg({L(1, ""), L(2, ""), L(3, "")})))}),
      Row<ZQEyeTrackingState>("zq.sd.ZQEyeTrackingState", {Req(F(1, 0.1f)), Req(F(2, 0.2f)), Req(F(3, 0.3f)),
                                                            Req(V(4, 1)), Req(V(5, 1)), Req(V(6, 1)), Req(V(7, 2))}),
      Row<ZQEyeTrackingStaticData>("zq.sd.ZQEyeTrackingStaticData",
                                   {Req(L(1, Uid())), Req(L(2, Uid())), Req(L(3, Uid()))}),
      Row<ZQAudioInitializeContext>("zq.sd.ZQAudioInitializeContext", {}),
      Row<ZQAudioInitializeContext_Reply>("zq.sd.ZQAudioInitializeContext.Reply", {Req(V(1, kI32)), Req(F(2, 0.5f))}),
  });
}

// Mesh client messages. Unlike the other replies in this test program's device API rows, the
// results here are checked as unsigned values, so they need a sample that tells signed from
// unsigned encoding apart.
TEST(SchemaDeviceApi, MeshingWire) {
  // Reused by the create and update requests. The two floats differ, 0.5 and 1.5, so swapped field
  // numbers cannot go unnoticed.
  const std::string settings = Msg({U(1, kU32), F(2, 0.5f), F(3, 1.5f)});
  const std::string extents = Msg({L(1, Vec3()), L(2, Quat()), L(3, Vec3())});
  // One requested block: an identifier and an unsigned word, both required. ZQMeshingRequestMesh
  // takes a list of these and is complete with none, which is why its two block entries are not
  // wrapped in Req.
  const std::string block = Msg({L(1, Uid()), U(2, kU32)});
  // Results here are unsigned: a signed field would write kU32 in ten bytes.
  CheckRows({
      Row<ZQMeshingSettings>("zq.sd.ZQMeshingSettings", {Req(U(1, kU32)), Req(F(2, 0.5f)), Req(F(3, 1.5f))}),
      Row<ZQMeshingExtents>("zq.sd.ZQMeshingExtents", {Req(L(1, Vec3())), Req(L(2, Quat())), Req(L(3, Vec3()))}),
      Row<ZQMeshingBlockRequest>("zq.sd.ZQMeshingBlockRequest", {Req(L(1, Uid())), Req(U(2, kU32))}),
      Row<ZQMeshingVirtualCameraBufferInfo>("zq.sd.ZQMeshingVirtualCameraBufferInfo",
                                            {Req(L(1, "")), Req(L(2, Transform()))}),
      Row<ZQMeshingCreateClient>("zq.sd.ZQMeshingCreateClient", {Req(L(1, settings))}),
      Row<ZQMeshingCreateClient_Reply>("zq.sd.ZQMeshingCreateClient.Reply", {Req(U(1, kU32)), Req(L(2, Handle()))}),
      Row<ZQMeshingDestroyClient>("zq.sd.ZQMeshingDestroyClient", {Req(L(1, Handle()))}),
      Row<ZQMeshingDestroyClient_Reply>("zq.sd.ZQMeshingDestroyClient.Reply", {Req(U(1, kU32))}),
      Row<ZQMeshingUpdateSettings>("zq.sd.ZQMeshingUpdateSettings", {Req(L(1, Handle())), Req(L(2, settings))}),
      Row<ZQMeshingUpdateSettings_Reply>("zq.sd.ZQMeshingUpdateSettings.Reply", {Req(U(1, kU32))}),
      Row<ZQMeshingRequestMeshInfo>("zq.sd.ZQMeshingRequestMeshInfo", {Req(L(1, Handle())), Req(L(2, extents))}),
      Row<ZQMeshingRequestMeshInfo_Reply>("zq.sd.ZQMeshingRequestMeshInfo.Reply",
                                          {Req(U(1, kU32)), Req(L(2, Handle()))}),
      Row<ZQMeshingRequestMesh>("zq.sd.ZQMeshingRequestMesh", {Req(L(1, Handle())), L(2, block), L(2, block)}),
      Row<ZQMeshingRequestMesh_Reply>("zq.sd.ZQMeshingRequestMesh.Reply", {Req(U(1, kU32)), Req(L(2, Handle()))}),
  });
}

// Image tracker messages, from initial settings through creating a tracker and adding, updating
// and removing targets to reading a result. Target calls name the tracker in field 1 and the
// target in field 2, both as handles, so a swap would not change the wire type and would be easy
// to miss.
TEST(SchemaDeviceApi, ImageTrackingWire) {
  const std::string settings = Msg({U(1, kU32), V(2, 1)});
  // All four target settings are required, so the zero in field 4 has to be written as well. This
  // copy is nested in the two add-target requests and in the target settings update.
  const std::string targetSettings = Msg({L(1, ""), F(2, 0.5f), V(3, 1), V(4, 0)});
  // Two points stand out among these rows. The image data in ZQImageTrackerAddTargetFromArray is
  // not required, and its sample 00 FF holds a zero byte and one that is invalid in UTF-8, so the
  // content must travel by length and not as text. ZQImageTrackerInitSettings has no fields but
  // its reply returns a full settings message.
  CheckRows({
      Row<ZQImageTrackerSettings>("zq.sd.ZQImageTrackerSettings", {Req(U(1, kU32)), Req(V(2, 1))}),
      Row<ZQImageTrackerTargetSettings>("zq.sd.ZQImageTrackerTargetSettings",
                                        {Req(L(1, "t")), Req(F(2, 0.5f)), Req(V(3, 1)), Req(V(4, 1))}),
      Row<ZQImageTrackerTargetStaticData>("zq.sd.ZQImageTrackerTargetStaticData", {Req(L(1, Uid()))}),
      Row<ZQImageTrackerTargetResult>("zq.sd.ZQImageTrackerTargetResult", {Req(V(1, 2))}),
      Row<ZQImageTrackerInitSettings>("zq.sd.ZQImageTrackerInitSettings", {}),
      Row<ZQImageTrackerInitSettings_Reply>("zq.sd.ZQImageTrackerInitSettings.Reply",
                                            {Req(V(1, kI32)), Req(L(2, settings))}),
      Row<ZQImageTrackerCreate>("zq.sd.ZQImageTrackerCreate", {Req(L(1, settings))}),
      Row<ZQImageTrackerCreate_Reply>("zq.sd.ZQImageTrackerCreate.Reply", {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQImageTrackerUpdateSettings>("zq.sd.ZQImageTrackerUpdateSettings",
                                        {Req(L(1, Handle())), Req(L(2, settings))}),
      Row<ZQImageTrackerUpdateSettings_Reply>("zq.sd.ZQImageTrackerUpdateSettings.Reply", {Req(V(1, kI32))}),
      Row<ZQImageTrackerDestroy>("zq.sd.ZQImageTrackerDestroy", {Req(L(1, Handle()))}),
      Row<ZQImageTrackerDestroy_Reply>("zq.sd.ZQImageTrackerDestroy.Reply", {Req(V(1, kI32))}),
      Row<ZQImageTrackerAddTargetFromImageFile>("zq.sd.ZQImageTrackerAddTargetFromImageFile",
                                                {Req(L(1, Handle())), Req(L(2, targetSettings)), Req(L(3, "a.png"))}),
      Row<ZQImageTrackerAddTargetFromImageFile_Reply>("zq.sd.ZQImageTrackerAddTargetFromImageFile.Reply",
                                                      {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQImageTrackerAddTargetFromArray>("zq.sd.ZQImageTrackerAddTargetFromArray",
                                            {Req(L(1, Handle())), Req(L(2, targetSettings)), Req(U(3, kU32)),
                                             Req(U(4, kU32)), Req(V(5, 2)), L(6, Bytes({0x00, 0xFF}))}),
      Row<ZQImageTrackerAddTargetFromArray_Reply>("zq.sd.ZQImageTrackerAddTargetFromArray.Reply",
                                                  {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQImageTrackerRemoveTarget>("zq.sd.ZQImageTrackerRemoveTarget", {Req(L(1, Handle())), Req(L(2, Handle()))}),
      Row<ZQImageTrackerRemoveTarget_Reply>("zq.sd.ZQImageTrackerRemoveTarget.Reply", {Req(V(1, kI32))}),
      Row<ZQImageTrackerUpdateTargetSettings>("zq.sd.ZQImageTrackerUpdateTargetSettings",
                                              {Req(L(1, Handle())), Req(L(2, Handle())), Req(L(3, targetSettings))}),
      Row<ZQImageTrackerUpdateTargetSettings_Reply>("zq.sd.ZQImageTrackerUpdateTargetSettings.Reply",
                                                    {Req(V(1, kI32))}),
      Row<ZQImageTrackerGetTargetStaticData>("zq.sd.ZQImageTrackerGetTargetStaticData",
                                             {Req(L(1, Handle())), Req(L(2, Handle()))}),
      Row<ZQImageTrackerGetTargetStaticData_Reply>("zq.sd.ZQImageTrackerGetTargetStaticData.Reply",
                                                   {Req(V(1, kI32)), Req(L(2, Msg({L(1, Uid())})))}),
      Row<ZQImageTrackerGetTargetResult>("zq.sd.ZQImageTrackerGetTargetResult",
                                         {Req(L(1, Handle())), Req(L(2, Handle()))}),
      Row<ZQImageTrackerGetTargetResult_Reply>("zq.sd.ZQImageTrackerGetTargetResult.Reply",
                                               {Req(V(1, kI32)), Req(L(2, Msg({V(1, 0)})))}),
  });
}

TEST(SchemaDeviceApi, RaycastAndCoordinateFramesWire) {
  // A ray cast query is complete only with all seven fields, three of them vectors. The two
  // unsigned words use 1 and 2, so they stay distinguishable in the nested bytes.
  const std::string query = Msg({L(1, Vec3()), L(2, Vec3()), L(3, Vec3()), U(4, 1), U(5, 2), F(6, 0.5f), V(7, 1)});
  // State 0 is used for the nested result, while the ZQRaycastResult row uses -1. Between them
  // both a one-byte and a ten-byte encoding of the enum are covered.
  const std::string result = Msg({L(1, Vec3()), L(2, Vec3()), F(3, 0.5f), V(4, 0)});
  // Leaves out field 3, the state, which is optional. The Pcf list is therefore checked with
  // elements that have no state, and the PcfData row covers the form that has one.
  const std::string pcfData = Msg({L(1, Uid()), L(2, Transform())});
  // The -1 in ZQRaycastResult is a legal enumerator, not an error case. Negative enum values are
  // sign-extended to 64 bits before varint encoding, so field 4 takes ten bytes of value there.
  CheckRows({
      Row<ZQRaycastQuery>("zq.sd.ZQRaycastQuery", {Req(L(1, Vec3())), Req(L(2, Vec3())), Req(L(3, Vec3())),
                                                    Req(U(4, kU32)), Req(U(5, kU32)), Req(F(6, 0.5f)), Req(V(7, 1))}),
      Row<ZQRaycastRequest>("zq.sd.ZQRaycastRequest", {Req(L(1, query))}),
      Row<ZQRaycastRequest_Reply>("zq.sd.ZQRaycastRequest.Reply", {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQRaycastGetResult>("zq.sd.ZQRaycastGetResult", {Req(L(1, Handle()))}),
      Row<ZQRaycastGetResult_Reply>("zq.sd.ZQRaycastGetResult.Reply", {Req(V(1, kI32)), Req(L(2, result))}),
      Row<ZQRaycastResult>("zq.sd.ZQRaycastResult",
                           {Req(L(1, Vec3())), Req(L(2, Vec3())), Req(F(3, 0.5f)), Req(V(4, -1))}),
      Row<PcfState>("zq.sd.PcfState", {Req(F(1, 1.0f)), Req(F(2, 2.0f)), Req(F(3, 3.0f)), Req(F(4, 4.0f))}),
      Row<PcfData>("zq.sd.PcfData", {Req(L(1, Uid())), Req(L(2, Transform())),
                                     L(3, Msg({F(1, 1.0f), F(2, 2.0f), F(3, 3.0f), F(4, 4.0f)}))}),
      Row<Pcf>("zq.sd.Pcf", {L(1, pcfData), L(1, pcfData)}),
      Row<ZQPersistentCoordinateFrameRequestAll>("zq.sd.ZQPersistentCoordinateFrameRequestAll", {}),
      Row<ZQPersistentCoordinateFrameRequestAll_Reply>("zq.sd.ZQPersistentCoordinateFrameRequestAll.Reply",
                                                       {Req(V(1, kI32))}),
  });
}

// Identity messages in three forms: direct calls, Async calls that return a handle, and Wait calls
// that take that handle with an unsigned word in field 2.
TEST(SchemaDeviceApi, IdentityWire) {
  // Key 7 is the last valid attribute key. All five fields are required, so an attribute that only
  // names a key must still carry its two strings and two flags.
  const std::string attribute = Msg({V(1, 7), L(2, ""), L(3, ""), V(4, 0), V(5, 0)});
  // A profile requires only its first field; attributes are a list that may be empty. One
  // attribute is included so that the nested form is exercised in requests and replies.
  const std::string profile = Msg({U(1, 1), L(2, attribute)});
  // Field order is not uniform here and must stay that way. ZQIdentityGetAttributeNamesAsync.Reply
  // has the handle in field 1 and the result in field 2, while the reply for attribute values has
  // them the other way round. The Wait replies differ from the direct ones in that their profile
  // is optional.
  CheckRows({
      Row<ZQIdentityAttribute>("zq.sd.ZQIdentityAttribute",
                               {Req(V(1, 7)), Req(L(2, "n")), Req(L(3, "v")), Req(V(4, 1)), Req(V(5, 1))}),
      Row<ZQIdentityProfile>("zq.sd.ZQIdentityProfile", {Req(U(1, kU32)), L(2, attribute), L(2, attribute)}),
      Row<ZQIdentityGetAttributeNames>("zq.sd.ZQIdentityGetAttributeNames", {}),
      Row<ZQIdentityGetAttributeNames_Reply>("zq.sd.ZQIdentityGetAttributeNames.Reply",
                                             {Req(V(1, kI32)), Req(L(2, profile))}),
      Row<ZQIdentityGetKnownAttributeNames>("zq.sd.ZQIdentityGetKnownAttributeNames", {V(1, 2), V(1, 7), V(1, 0)}),
      Row<ZQIdentityGetKnownAttributeNames_Reply>("zq.sd.ZQIdentityGetKnownAttributeNames.Reply",
                                                  {Req(V(1, kI32)), Req(L(2, profile))}),
      Row<ZQIdentityRequestAttributeValues>("zq.sd.ZQIdentityRequestAttributeValues", {Req(L(1, profile))}),
      Row<ZQIdentityRequestAttributeValues_Reply>("zq.sd.ZQIdentityRequestAttributeValues.Reply",
                                                  {Req(V(1, kI32)), Req(L(2, profile))}),
      Row<ZQIdentityReleaseUserProfile>("zq.sd.ZQIdentityReleaseUserProfile", {}),
      Row<ZQIdentityReleaseUserProfile_Reply>("zq.sd.ZQIdentityReleaseUserProfile.Reply", {Req(V(1, kI32))}),
      Row<ZQIdentityGetAttributeNamesAsync>("zq.sd.ZQIdentityGetAttributeNamesAsync", {}),
      Row<ZQIdentityGetAttributeNamesAsync_Reply>("zq.sd.ZQIdentityGetAttributeNamesAsync.Reply",
                                                  {Req(L(1, Handle())), Req(V(2, kI32))}),
      Row<ZQIdentityGetAttributeNamesWait>("zq.sd.ZQIdentityGetAttributeNamesWait",
                                           {Req(L(1, Handle())), Req(U(2, kU32))}),
      Row<ZQIdentityGetAttributeNamesWait_Reply>("zq.sd.ZQIdentityGetAttributeNamesWait.Reply",
                                                 {Req(V(1, kI32)), L(2, profile)}),
      Row<ZQIdentityRequestAttributeValuesAsync>("zq.sd.ZQIdentityRequestAttributeValuesAsync", {Req(L(1, profile))}),
      Row<ZQIdentityRequestAttributeValuesAsync_Reply>("zq.sd.ZQIdentityRequestAttributeValuesAsync.Reply",
                                                       {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQIdentityRequestAttributeValuesWait>("zq.sd.ZQIdentityRequestAttributeValuesWait",
                                                {Req(L(1, Handle())), Req(U(2, kU32))}),
      Row<ZQIdentityRequestAttributeValuesWait_Reply>("zq.sd.ZQIdentityRequestAttributeValuesWait.Reply",
                                                      {Req(V(1, kI32)), L(2, profile)}),
  });
}

// Plane queries: creating and destroying the client, and starting a query. The reply to the begin
// call has an optional third field besides its result and handle.
TEST(SchemaDeviceApi, PlanesWire) {
  // All seven query fields are required, including both vectors and the rotation. GoldenBytes
  // fills the same message through its setters and checks its total size.
  const std::string query = Msg({U(1, 1), L(2, Vec3()), L(3, Quat()), L(4, Vec3()), U(5, 2), F(6, 0.5f), F(7, 1.5f)});
  CheckRows({
      Row<ZQPlanesQuery>("zq.sd.ZQPlanesQuery", {Req(U(1, kU32)), Req(L(2, Vec3())), Req(L(3, Quat())),
                                                  Req(L(4, Vec3())), Req(U(5, kU32)), Req(F(6, 0.5f)), Req(F(7, 1.5f))}),
      Row<ZQPlanesCreate>("zq.sd.ZQPlanesCreate", {}),
      Row<ZQPlanesCreate_Reply>("zq.sd.ZQPlanesCreate.Reply", {Req(V(1, kI32)), Req(L(2, Handle()))}),
      Row<ZQPlanesDestroy>("zq.sd.ZQPlanesDestroy", {Req(L(1, Handle()))}),
      Row<ZQPlanesDestroy_Reply>("zq.sd.ZQPlanesDestroy.Reply", {Req(V(1, kI32))}),
      Row<ZQPlanesQueryBegin>("zq.sd.ZQPlanesQueryBegin", {Req(L(1, query))}),
      Row<ZQPlanesQueryBegin_Reply>("zq.sd.ZQPlanesQueryBegin.Reply",
                                    {Req(V(1, kI32)), Req(L(2, Handle())), L(3, "t")}),
  });
}

// Pins the valid values of the enums. The limits matter on the wire: a proto2 parser does not
// store an enum value outside the range but moves it to the unknown fields, which leaves a
// required field unset.
TEST(SchemaDeviceApi, EnumRanges) {
  // Both bounds are inclusive: 0 to 10 for the key pose means 10 is accepted and 11 is not, as the
  // out-of-range test confirms. The ray cast state is the one range here that starts below zero.
  // It is declared inside ZQRaycastResult, so its generated validity function carries the message
  // name as a prefix.
  CheckEnumRanges({
      {"ZQHandTrackingKeyPose", ZQHandTrackingKeyPose_IsValid, 0, 10},
      {"ZQKeypointFilterLevel", ZQKeypointFilterLevel_IsValid, 0, 2},
      {"ZQPoseFilterLevel", ZQPoseFilterLevel_IsValid, 0, 2},
      {"ZQInputControllerButton", ZQInputControllerButton_IsValid, 0, 4},
      {"ZQInputControllerDof", ZQInputControllerDof_IsValid, 0, 2},
      {"ZQInputControllerTouchpadGestureType", ZQInputControllerTouchpadGestureType_IsValid, 0, 11},
      {"ZQInputControllerTouchpadGestureState", ZQInputControllerTouchpadGestureState_IsValid, 0, 2},
      {"ZQInputControllerType", ZQInputControllerType_IsValid, 0, 2},
      {"ZQInputControllerTouchpadGestureDirection", ZQInputControllerTouchpadGestureDirection_IsValid, 0, 9},
      {"ZQControllerMode", ZQControllerMode_IsValid, 0, 3},
      {"ZQControllerCalibAccuracy", ZQControllerCalibAccuracy_IsValid, 0, 3},
      {"ZQInputHandGestureType", ZQInputHandGestureType_IsValid, 0, 16},
      {"ZQInputControllerFeedbackPatternLED", ZQInputControllerFeedbackPatternLED_IsValid, 0, 19},
      {"ZQInputControllerFeedbackColorLED", ZQInputControllerFeedbackColorLED_IsValid, 0, 15},
      {"ZQInputControllerFeedbackEffectLED", ZQInputControllerFeedbackEffectLED_IsValid, 0, 5},
      {"ZQInputControllerFeedbackEffectSpeedLED", ZQInputControllerFeedbackEffectSpeedLED_IsValid, 0, 2},
      {"ZQInputControllerFeedbackPatternVibe", ZQInputControllerFeedbackPatternVibe_IsValid, 0, 9},
      {"ZQInputControllerFeedbackIntensity", ZQInputControllerFeedbackIntensity_IsValid, 0, 2},
      {"ZQHeadTrackingMode", ZQHeadTrackingMode_IsValid, 0, 1},
      {"ZQHeadTrackingError", ZQHeadTrackingError_IsValid, 0, 3},
      {"ZQEyeTrackingError", ZQEyeTrackingError_IsValid, 0, 1},
      {"ZQEyeTrackingCalibrationStatus", ZQEyeTrackingCalibrationStatus_IsValid, 0, 2},
      {"ZQAudioOutputDevice", ZQAudioOutputDevice_IsValid, 0, 1},
      {"ZQAudioEvent", ZQAudioEvent_IsValid, 0, 6},
      {"ZQMeshingResult", ZQMeshingResult_IsValid, 0, 3},
      {"ZQMeshingMeshState", ZQMeshingMeshState_IsValid, 0, 3},
      {"ZQImageTrackerImageFormat", ZQImageTrackerImageFormat_IsValid, 0, 2},
      {"ZQImageTrackerTargetStatus", ZQImageTrackerTargetStatus_IsValid, 0, 2},
      {"ZQRaycastResultState", ZQRaycastResult_ZQRaycastResultState_IsValid, -1, 2},
      {"ZQIdentityAttributeKey", ZQIdentityAttributeKey_IsValid, 0, 7},
  });
}

// Checks what getters return when nothing was received. Callers see these values for absent
// fields, so changing a default changes behaviour without changing a single byte on the wire.
TEST(SchemaDeviceApi, ExplicitDefaults) {
  // Holds integers, enums and floats as double so that one table can compare them. That is exact
  // for 32-bit integers and floats, but not for large 64-bit values, which is why the handle
  // default is checked outside the table.
  struct Case {
    // The constructor lets results and enum values convert to double implicitly. Filling the
    // members directly from a braced list would be rejected as a narrowing conversion for values
    // that are not constants.
    Case(const char* w, double a, double e) : what(w), actual(a), expected(e) {}
    // Points to a string literal and owns nothing; a literal lives for the whole program.
    const char* what;
    double actual;
    double expected;
  };
  // Result defaults fall into three groups: 8 for hand tracking, 4 for eye tracking, audio, image
  // tracking, ray casts, coordinate frames, identity and planes, and 0 for meshing and input
  // feedback. A getter on an unset sub-message reads that type's default instance, which is how
  // rotation().w() gives 1 and state().value4() gives 0 without anything being created.
  const std::vector<Case> cases = {
      Case("hand tracking reply result", ZQHandTrackingCreate_Reply().result(), 8),
      Case("hand tracking get-static-data reply result", ZQHandTrackingGetStaticData_Reply().result(), 8),
      Case("eye tracking reply result", ZQEyeTrackingGetState_Reply().result(), 4),
      Case("audio reply result", ZQAudioInitializeContext_Reply().result(), 4),
      Case("image tracking reply result", ZQImageTrackerGetTargetResult_Reply().result(), 4),
      Case("ray cast reply result", ZQRaycastRequest_Reply().result(), 4),
      Case("coordinate frame reply result", ZQPersistentCoordinateFrameRequestAll_Reply().result(), 4),
      Case("identity async reply result", ZQIdentityGetAttributeNamesAsync_Reply().result(), 4),
      Case("planes reply result", ZQPlanesQueryBegin_Reply().result(), 4),
      Case("meshing reply result", ZQMeshingCreateClient_Reply().result(), 0),
      Case("input feedback reply result", ZQInputStartControllerFeedbackPatternVibe_Reply().result(), 0),
      Case("hand key pose", ZQHandTrackingHandState().keypose(), ZQHandTrackingKeyPose_NoHand),
      Case("hand confidence", ZQHandTrackingHandState().hand_confidence(), 1.0),
      Case("controller type", ZQInputControllerState_Controller().type(), ZQInputControllerType_Type1),
      Case("controller dof", ZQInputControllerState_Controller().dof(), ZQInputControllerDof_6Dof),
      Case("gesture state", ZQInputControllerState_Controller().touchpad_gesture_state(),
           ZQInputControllerTouchpadGestureState_End),
      Case("eye fixation confidence", ZQEyeTrackingState().fixation_confidence(), 1.0),
      Case("eye left confidence", ZQEyeTrackingState().left_center_confidence(), 1.0),
      Case("eye right confidence", ZQEyeTrackingState().right_center_confidence(), 1.0),
      Case("image target status", ZQImageTrackerTargetResult().status(), ZQImageTrackerTargetStatus_Status1),
      Case("ray cast state", ZQRaycastResult().state(), -1),
      Case("unset extents rotation w", ZQMeshingExtents().rotation().w(), 1.0),
      Case("unset pcf state value", PcfData().state().value4(), 0),
  };
  // Exact comparison is right here, since the expected values are small integers that float and
  // double both hold without rounding.
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.what;
  // An unset handle reads as 2^64 - 1, not 0. It is compared as an integer because double would
  // round that value up to 2^64 and could not tell it from its neighbours.
  EXPECT_EQ(ZQPlanesCreate_Reply().handle().handle(), std::numeric_limits<uint64_t>::max());

  // Clearing restores the defaults, and a default still has to be set
  // before the message is complete.
  ZQHandTrackingHandState hand;
  // The values set here differ from the defaults, so the checks after Clear() cannot pass by
  // accident: confidence 0.5 against 1, and the flag true against false.
  hand.set_keypose(ZQHandTrackingKeyPose_Fist);
  hand.set_hand_confidence(0.5f);
  hand.add_keypose_confidence(0.5f);
  hand.set_hand_flag(true);
  hand.Clear();
  EXPECT_EQ(hand.keypose(), ZQHandTrackingKeyPose_NoHand);
  EXPECT_EQ(hand.hand_confidence(), 1.0f);
  // A repeated field has no default elements; clearing it leaves it empty.
  EXPECT_EQ(hand.keypose_confidence_size(), 0);
  EXPECT_FALSE(hand.hand_flag());
  EXPECT_FALSE(hand.IsInitialized());

  ZQRaycastResult rr;
  // Fills in the other three required fields first, so that the missing state is the only thing
  // that can make the next check fail.
  rr.mutable_hitpoint()->ParseFromString(Vec3());
  rr.mutable_normal()->ParseFromString(Vec3());
  rr.set_confidence(1);
  EXPECT_FALSE(rr.IsInitialized());
  // The getter already returned -1 before this call. Setting the same value changes only the
  // presence bit, and that is what completes the message.
  rr.set_state(ZQRaycastResult::ZQRaycastResultState_StateMinus1);
  EXPECT_TRUE(rr.IsInitialized());
}

// Compares serialised messages with bytes written out by hand. The expected side does not depend
// on the sample builders, so a mistake shared by builders and rows would show up here. Several
// messages are deliberately incomplete, because only the fields of interest are set.
TEST(SchemaDeviceApi, GoldenBytes) {
  std::vector<Golden> cases;

  ZQHandTrackingCreate_Reply create;
  create.set_result(0);
  create.mutable_handle()->set_handle(2);
  // 08 is field 1 as a varint, followed by result 0. 12 is field 2 as a length-delimited value of
  // 02 bytes, and those bytes, 08 02, are the nested handle with value 2.
  cases.push_back({"create reply", Wire(create), "08 00 12 02 08 02"});

  // keypoints_mask packed, confidences unpacked.
  ZQHandTrackingHandState hand;
  hand.set_keypose(ZQHandTrackingKeyPose_NoHand);
  hand.set_hand_confidence(1.0f);
  hand.add_keypose_confidence(1.0f);
  hand.add_keypose_confidence(0.0f);
  hand.add_keypoints_mask(true);
  hand.add_keypoints_mask(false);
  hand.add_keypoints_mask(true);
  // 08 09 is NoHand. 15 and 1D are fields 2 and 3 as 32-bit values, with 1.0 stored little-endian
  // as 00 00 80 3F. 1D appears once per confidence, while the mask shares the single tag 2A and
  // length 03.
  cases.push_back({"hand state lists", Wire(hand),
                   "08 09 15 00 00 80 3F 1D 00 00 80 3F 1D 00 00 00 00 2A 03 01 00 01"});

  ZQInputControllerState_Controller controller;
  // Set first but written last, since fields go out in order of their numbers. Field 16 gives the
  // tag 16 * 8 = 128, which no longer fits in seven bits and becomes 80 01; field 10 still has the
  // one-byte tag 52.
  controller.set_hardware_index(1);
  controller.add_is_touch_active(true);
  controller.add_is_touch_active(false);
  cases.push_back({"packed touch flags, two-byte tag of field 16", Wire(controller), "52 02 01 00 80 01 01"});

  ZQRaycastResult rr;
  rr.set_state(ZQRaycastResult::ZQRaycastResultState_StateMinus1);
  // A varint carries seven bits per byte. The 64 one-bits of -1 fill nine bytes of FF, 63 bits in
  // total, and the last bit goes into the final 01. The leading 20 is the tag of field 4.
  cases.push_back({"state -1 is a ten-byte varint", Wire(rr), "20 FF FF FF FF FF FF FF FF FF 01"});

  ZQIdentityGetAttributeNamesAsync_Reply async;
  // The result is set before the handle, yet the expected bytes begin with 0A, the handle's tag.
  // Only the field numbers decide the order.
  async.set_result(0);
  async.mutable_handle()->set_handle(1);
  cases.push_back({"handle first in the async names reply", Wire(async), "0A 02 08 01 10 00"});

  ZQIdentityGetKnownAttributeNames known;
  // The keys are added out of numeric order to show that the list is not sorted. A packed encoding
  // would be 0A 03 02 07 00 instead of the three separate 08 tags.
  known.add_keys(ZQIdentityAttributeKey_Key2);
  known.add_keys(ZQIdentityAttributeKey_Key7);
  known.add_keys(ZQIdentityAttributeKey_Key0);
  cases.push_back({"keys unpacked", Wire(known), "08 02 08 07 08 00"});

  ZQMeshingSettings settings;
  // Zeros that were set are written: two bytes for the word and five for each float, twelve in
  // total. Without explicit presence this message would be empty.
  settings.set_setting_word(0);
  settings.set_setting_value1(0);
  settings.set_setting_value2(0);
  cases.push_back({"meshing settings", Wire(settings), "08 00 15 00 00 00 00 1D 00 00 00 00"});

  ZQAudioInitializeContext_Reply audio;
  // 4 is also the default of this result. It is still written, because the setter marks the field
  // as present whatever the value is.
  audio.set_result(4);
  audio.set_value(0.5f);
  cases.push_back({"audio reply", Wire(audio), "08 04 15 00 00 00 3F"});

  ZQImageTrackerAddTargetFromArray array;
  // Calling the setter marks the field as present, so the tag 32 and the length 00 go out even
  // though there is no content.
  array.set_image_data("");
  cases.push_back({"empty image data is written", Wire(array), "32 00"});

  CheckGoldens(cases);

  ZQPlanesQueryBegin begin;
  // The returned pointer refers to a message owned by begin. Asking for it already marks the query
  // as present, but begin stays incomplete until the query's own required fields are set.
  ZQPlanesQuery* q = begin.mutable_query();
  q->set_uint_value1(0);
  // Handles the two vectors in one loop. Their components must be set even to zero, because the
  // completeness check below reaches down into them.
  for (zq::math::ZQVec3f* v : {q->mutable_box_center(), q->mutable_box_extents()}) {
    v->set_x(0);
    v->set_y(0);
    v->set_z(0);
  }
  q->mutable_box_rotation()->set_x(0);
  q->mutable_box_rotation()->set_y(0);
  q->mutable_box_rotation()->set_z(0);
  q->mutable_box_rotation()->set_w(0);
  q->set_uint_value2(0);
  q->set_float_value1(0);
  q->set_float_value2(0);
  // Stops the test here if a required field was missed, since SerializeAsString() expects a
  // complete message and the size would mean nothing.
  ASSERT_TRUE(begin.IsInitialized());
  // A vector is three floats of 5 bytes, 15, plus tag and length: 17. The rotation is 20 + 2 = 22.
  // With two vectors, the rotation, two words of 2 bytes and two floats of 5 bytes the query is 34
  // + 22 + 4 + 10 = 70, and its own tag and length in the request make 72.
  EXPECT_EQ(begin.SerializeAsString().size(), 72u);
}

TEST(SchemaDeviceApi, OutOfRangeEnumsAreKeptAsUnknownFields) {
  // Key pose 10 is valid, 11 and -1 are not: the field stays unset and the
  // value is written again after the known fields.
  const std::string rest = Msg({F(2, 1.0f), L(6, Vec3())});
  ZQHandTrackingHandState hand;
  // Control case: the same remaining bytes parse completely when the pose is valid, so the
  // failures below come from the pose alone.
  ASSERT_TRUE(hand.ParseFromString(V(1, 10).bytes + rest));
  EXPECT_EQ(hand.keypose(), ZQHandTrackingKeyPose_KeyPose10);
  // The values are 64-bit so that -1 takes the ten-byte form that negative enums have on the wire.
  for (int64_t bad : {int64_t{11}, int64_t{-1}}) {
    SCOPED_TRACE(bad);
    // The bytes are well formed. Parsing fails only because the rejected pose leaves a required
    // field unset.
    EXPECT_FALSE(hand.ParseFromString(V(1, bad).bytes + rest));
    // The partial parse skips the check for required fields. It also clears the message first, so
    // the earlier valid pose and the previous bad value are gone and the unknown fields hold one
    // entry.
    ASSERT_TRUE(hand.ParsePartialFromString(V(1, bad).bytes + rest));
    EXPECT_FALSE(hand.has_keypose());
    EXPECT_EQ(hand.keypose(), ZQHandTrackingKeyPose_NoHand);
    // The pose came first in the input but comes last in the output. For 11 the bytes 08 0B follow
    // fields 2 and 6, so a program that passes the message on does not lose a value it does not
    // know.
    EXPECT_EQ(Wire(hand), Hex(rest + V(1, bad).bytes));
  }

  // Eye state: error 2 and calibration status 3 are out of range.
  const std::string eye = Msg({F(1, 1), F(2, 1), F(3, 1), V(4, 0), V(5, 0)});
  // One object serves three parses. ParseFromString() clears it each time; otherwise the values
  // from the first, good parse would hide the missing field in the later ones.
  ZQEyeTrackingState state;
  // Error 1 and calibration status 2 are the highest valid values. The next two checks raise one
  // of them at a time, so each failure has a single cause.
  EXPECT_TRUE(state.ParseFromString(eye + Msg({V(6, 1), V(7, 2)})));
  EXPECT_FALSE(state.ParseFromString(eye + Msg({V(6, 2), V(7, 2)})));
  EXPECT_FALSE(state.ParseFromString(eye + Msg({V(6, 1), V(7, 3)})));

  // An invalid key sent one per tag is kept in place among the unknown
  // fields; the valid ones are appended in order.
  ZQIdentityGetKnownAttributeNames known;
  ASSERT_TRUE(known.ParseFromString(Msg({V(1, 2), V(1, 9), V(1, 0)})));
  // The input is 2, 9, 0. Key 9 is taken out and the list closes up, so key 0 moves to index 1.
  ASSERT_EQ(known.keys_size(), 2);
  EXPECT_EQ(known.keys(1), ZQIdentityAttributeKey_Key0);
  EXPECT_EQ(Hex(known.unknown_fields()), "08 09");
  // In a packed run the runtime keeps the invalid value as well.
  ASSERT_TRUE(known.ParseFromString(L(1, Bytes({2, 9, 0})).bytes));
  // Again two keys and not four, because the second parse replaced the first. The packed input was
  // 0A 03 02 09 00.
  EXPECT_EQ(known.keys_size(), 2);
  // The invalid element is stored as a varint entry with its own tag, 08 09, and not as a packed
  // run. Both input forms therefore leave the same unknown bytes.
  EXPECT_EQ(Hex(known.unknown_fields()), "08 09");
}

// A parser must accept repeated scalars in both encodings, whichever one the schema declares. The
// declared form decides only how the field is written, as the two output checks show.
TEST(SchemaDeviceApi, RepeatedFieldsReadBothForms) {
  // Packed fields accept single entries and unpacked ones packed runs,
  // appending in arrival order.
  ZQInputControllerState_Controller c;
  // The input is 50 01, then 52 02 00 01, then 50 00: a single entry, a packed run of two and
  // another single entry. A partial parse is needed because the required controller fields are
  // absent.
  ASSERT_TRUE(c.ParsePartialFromString(Msg({V(10, 1), L(10, Bytes({0, 1})), V(10, 0)})));
  ASSERT_EQ(c.is_touch_active_size(), 4);
  // Indices 0 and 2 hold the true values of the merged list 1, 0, 1, 0. The second of them came
  // from inside the packed run.
  EXPECT_TRUE(c.is_touch_active(0));
  EXPECT_TRUE(c.is_touch_active(2));
  // The three pieces come out as one run of four bytes, so the original split is not preserved.
  EXPECT_EQ(Wire(c), "52 04 01 00 01 00");

  ZQHandTrackingHandState hand;
  // The reverse case: field 3 is declared unpacked but arrives as an eight-byte run holding 1 and
  // 2, followed by a separately tagged 3.
  ASSERT_TRUE(hand.ParsePartialFromString(L(3, Fixed32(1) + Fixed32(2)).bytes + F(3, 3).bytes));
  ASSERT_EQ(hand.keypose_confidence_size(), 3);
  // Written back with one tag per value, in the order received. The first two values lose their
  // shared tag, so the output is longer than the input: 15 bytes against 10 + 5 would be equal
  // only by count, while the bytes differ.
  EXPECT_EQ(Wire(hand), Hex(Msg({F(3, 1), F(3, 2), F(3, 3)})));
}
