// The hand-tracking keypoints file: what it refuses and with which message,
// what it keeps of a partly bad file, and the position conversion.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "handtrackingmanifestprocessor.h"
#include "logcapture.h"
#include "tempdir.h"

namespace {

class KeypointsManifestTest : public LogCaptureTest {
 protected:
  // Writes the text to a file and reads it.
  bool Load(const std::string& text) {
    const std::string path = dir / "keypoints.json";
    std::ofstream(path) << text;
    return processor.ParseHandTrackingKeypointsManifest(path);
  }
  bool HasError(const std::string& message) {
    for (const std::string& m : Messages(LOG_LEVEL_ERROR))
      if (m == message) return true;
    return false;
  }
  std::string Errors() {
    std::string all;
    for (const std::string& m : Messages(LOG_LEVEL_ERROR)) all += "  " + m + "\n";
    return all;
  }

  TempDir dir;
  HandTrackingManifestProcessor processor;
};

TEST_F(KeypointsManifestTest, RefusedFilesNameTheirFault) {
  const struct {
    const char* text;
    const char* error;  // null: no message of the processor's own
  } cases[] = {
      {R"([1, 2])", "is not a JSON object"},
      {R"("HandTrackingKeypoints")", "is not a JSON object"},
      {R"({"HandTracking": []})", "Manifest does not contain a ManifestType field which is required"},
      {R"({"ManifestType": "handtrackingkeypoints"})", "Invalid Manifest type handtrackingkeypoints"},
      {R"({"ManifestType": 7})", "Invalid Manifest type 7"},
      {R"({"ManifestType": ["HandTrackingKeypoints"]})", "ManifestType of"},
      {R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [3]})",
       "HandTracking entry 0 is not a JSON object"},
      {R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [{"Keypoints": []}]})",
       "HandTracking entry does not contain a required KeyPose field"},
      {R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [{"KeyPose": 1, "Keypoints": []}]})",
       "HandTracking entry does not contain a required KeyPose field"},
      {R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [{"KeyPose": "Fist", "Keypoints": {}}]})",
       "Expected array"},
      {R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [{"KeyPose": "Fist"}]})", nullptr},
      {R"({"ManifestType": )", "Failed to parse manifest"},
  };
  for (const auto& c : cases) {
    ClearLog();
    HandTrackingManifestProcessor fresh;
    const std::string path = dir / "refused.json";
    std::ofstream(path) << c.text;
    EXPECT_FALSE(fresh.ParseHandTrackingKeypointsManifest(path)) << c.text;
    EXPECT_EQ(fresh.GetKeyposeDescriptorCount(), 0u) << c.text;
    if (c.error == nullptr) continue;
    bool found = false;
    for (const std::string& m : Messages(LOG_LEVEL_ERROR))
      found = found || m.find(c.error) != std::string::npos;
    EXPECT_TRUE(found) << c.text << " wanted " << c.error << "\n" << Errors();
  }
}

TEST_F(KeypointsManifestTest, AcceptedFilesWithoutEntries) {
  EXPECT_TRUE(processor.ParseHandTrackingKeypointsManifest(""));
  EXPECT_TRUE(Load(R"({"ManifestType": "HandTrackingKeypoints"})"));
  EXPECT_TRUE(Load(R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": {"KeyPose": "Fist"}})"));
  EXPECT_EQ(processor.GetKeyposeDescriptorCount(), 0u);
  EXPECT_TRUE(Messages(LOG_LEVEL_WARNING).empty()) << Errors();
}

TEST_F(KeypointsManifestTest, PositionsAreConvertedAndMirroredForTheRightHand) {
  ASSERT_TRUE(Load(R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [
      {"KeyPose": "Fist", "Keypoints": [
        {"Index": 0, "Position": [0.25, 0, 0]},
        {"Index": "3", "Position": [1.25, "2", -3, 99]},
        {"Index": 30, "Position": [0.25, 1, 1]}]}]})"));
  auto fist = processor.FindKeyposeDescriptor("Fist");
  ASSERT_TRUE(fist.has_value());
  ASSERT_EQ(fist->leftKeypoints.size(), 3u);
  ASSERT_EQ(fist->rightKeypoints.size(), 3u);
  EXPECT_EQ(fist->leftKeypoints[0].position, glm::vec3(0.0f));
  EXPECT_EQ(fist->leftKeypoints[1].index, 3);
  EXPECT_FLOAT_EQ(fist->leftKeypoints[1].position.x, 0.1f);
  EXPECT_FLOAT_EQ(fist->leftKeypoints[1].position.y, 0.2f);
  EXPECT_FLOAT_EQ(fist->leftKeypoints[1].position.z, -0.3f);
  EXPECT_FLOAT_EQ(fist->rightKeypoints[1].position.x, -0.1f);
  EXPECT_FLOAT_EQ(fist->rightKeypoints[1].position.y, 0.2f);
  EXPECT_EQ(fist->rightKeypoints[1].index, 3);
  EXPECT_EQ(fist->leftKeypoints[2].index, 30);  // ranges are the device's business
  EXPECT_FALSE(processor.FindKeyposeDescriptor("fist").has_value());
}

TEST_F(KeypointsManifestTest, UnreadableKeypointsAreSkippedAndTheRestKept) {
  ASSERT_TRUE(Load(R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [
      {"KeyPose": "Ok", "Keypoints": [
        5,
        {"Index": 1, "Position": [1, 2]},
        {"Index": 2.5, "Position": [1, 2, 3]},
        {"Index": 3, "Position": "here"},
        {"Index": 4, "Position": [1, "x", 3]},
        {"Position": [1, 2, 3]},
        {"Index": 6, "Position": [0.25, 0.5, 0]}]}]})"));
  auto ok = processor.FindKeyposeDescriptor("Ok");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->leftKeypoints.size(), 1u);
  EXPECT_EQ(ok->leftKeypoints[0].index, 6);
  EXPECT_TRUE(HasError("Expected object at element 0")) << Errors();
}

TEST_F(KeypointsManifestTest, LaterEntriesReplaceAndAFailureKeepsWhatCameBefore) {
  ASSERT_FALSE(Load(R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [
      {"KeyPose": "C", "Keypoints": [{"Index": 0, "Position": [0.25, 0, 0]}]},
      {"KeyPose": "C", "Keypoints": [{"Index": 7, "Position": [0.25, 0, 0]}, {"Index": 8, "Position": [0.25, 0, 0]}]},
      {"KeyPose": "L", "Keypoints": [{"Index": 1, "Position": [0.25, 0, 0]}]},
      {"Keypoints": []},
      {"KeyPose": "Pinch", "Keypoints": []}]})"));
  auto c = processor.FindKeyposeDescriptor("C");
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->leftKeypoints.size(), 2u);
  EXPECT_EQ(c->leftKeypoints[0].index, 7);
  EXPECT_TRUE(processor.FindKeyposeDescriptor("L").has_value());
  EXPECT_FALSE(processor.FindKeyposeDescriptor("Pinch").has_value());

  // A second reading adds to what is there.
  ASSERT_TRUE(Load(
      R"({"ManifestType": "HandTrackingKeypoints", "HandTracking": [{"KeyPose": "Pinch", "Keypoints": []}]})"));
  EXPECT_EQ(processor.GetKeyposeDescriptorCount(), 3u);
}

}  // namespace
