#include "health/power.h"

namespace kelmot::health {

Check decidePower(const platform::PowerState& s) {
  if (s.onBattery == true) {
    return notOk(kPower,
                 "This computer runs on its battery, and when Windows puts it to sleep the phones "
                 "lose Kelmot Server. Keep it plugged in.");
  }
  if (s.hasLid == true && s.lidPluggedIn && *s.lidPluggedIn != platform::LidAction::kNothing) {
    return notOk(kPower,
                 "When the lid is closed, Windows puts this computer to sleep and the phones lose "
                 "Kelmot Server. Keep it plugged in with the lid open, or choose Do nothing for "
                 "closing the lid in Windows' power settings.");
  }
  if (!s.onBattery) {
    return unknown(kPower, "Windows did not say whether this computer runs on its battery.");
  }
  // A computer with a battery has a lid as a rule; what closing it does must then be known.
  if (s.hasBattery != false && (!s.hasLid || (*s.hasLid && !s.lidPluggedIn))) {
    return unknown(kPower, "Windows did not say what closing this computer's lid does.");
  }
  return passed(kPower);
}

}  // namespace kelmot::health
