#pragma once
// The EtherNet/IP thread's run flag. Whether a scanner is connected and
// talking goes to RobotLink::EtherNetIP (containers/RobotLink.h).
//
//   EipThreadEnabled    the EtherNet/IP thread runs while it (and g_Running)
//                       is true; cleared for good by StopEipThread

#include <atomic>

extern std::atomic<bool> EipThreadEnabled;

// Ends the EtherNet/IP thread at its next pass (a Modbus client took over).
void StopEipThread();
