/*
 * Repackages one button step as an axis record, so a button press can run the code written for an
 * analog input. With sign -1 and sensitivity 2, a rotation step gets scale -2.
 */
#include "peripheralaction.h"

PeripheralAxisParams PeripheralButtonParams::ToAxisParams(float sign) const {
  PeripheralAxisParams axis;
  axis.value = rotationStep;
  axis.sensitivity = 1.0f;
  axis.scale = sign * sensitivity;
  axis.deadZone = 0.2f;
  axis.controllerId = controllerId;
  return axis;
}

PeripheralAxisParams PeripheralButtonParams::ToTranslationAxisParams() const {
  PeripheralAxisParams axis;
  axis.value = translationStep;
  axis.sensitivity = 1.0f;
  axis.scale = sensitivity;
  axis.deadZone = 0.2f;
  axis.controllerId = controllerId;
  return axis;
}
