/*
 * Reads device path nodes bytewise, so a node needs no alignment: type at byte 0, subtype at 1,
 * little-endian length at 2.
 */
#include "Library/Memory.h"
#include "Library/EnvironmentLib.h"

extern "C" {

UINT8 DevicePathNodeType(const VOID *Node) { return static_cast<const UINT8 *>(Node)[0]; }
UINT8 DevicePathNodeSubType(const VOID *Node) { return static_cast<const UINT8 *>(Node)[1]; }
UINT16 DevicePathNodeLength(const VOID *Node) { return ReadLe16(static_cast<const UINT8 *>(Node) + 2); }
const VOID *NextDevicePathNode(const VOID *Node) {
  // The length includes the node's own 4-byte header, so adding it lands on the next node.
  return static_cast<const UINT8 *>(Node) + DevicePathNodeLength(Node);
}
BOOLEAN IsDevicePathEnd(const VOID *Node) {
  return (DevicePathNodeType(Node) == DEVICE_PATH_END_TYPE &&
          DevicePathNodeSubType(Node) == DEVICE_PATH_END_ENTIRE_SUBTYPE)
             ? TRUE
             : FALSE;
}

}  // extern "C"
