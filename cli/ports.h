// Where the library looks for a reader, and why it found none there.
#pragma once

#include <string>
#include <vector>

namespace divor::cli {

// "usb0" to "usb9" in any letter case.
bool IsUsbName(const std::string& port);

// The device path the library opens for a port name: DIR/rudurN for usbN
// (DIR is $DIVOR_DEVICE_DIR or /dev), /dev/ttyS(n-1) for COMn, a name with
// a slash as it stands, /dev/NAME otherwise.
std::string ReaderPath(const std::string& port);

// Why CT_open failed on that path, in the system's words where it has them:
// "no such device", "permission denied", "busy: another program holds it",
// "not a serial port", "no reader answered"; for rfc2217:// and socket://
// names, whether the address is one, resolves, is served and answers.
std::string WhyNotOpened(const std::string& port);

struct PortEntry {
    std::string name;  // what --port takes
    std::string path;
    std::string kind;  // "serial" or "usb"
};
// The serial ports and USB reader nodes present on this machine.
std::vector<PortEntry> PresentPorts();

}  // namespace divor::cli
