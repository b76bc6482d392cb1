#pragma once

// The removable-media monitor "rmm": a small program that the media server
// starts from its own folder, without arguments, when rmautoshare is set.
// It watches the mount table for file systems on removable block devices
// and reports each one that comes or goes to the server's RPC interface on
// 127.0.0.1 (drive_added with the mount point and "flash" or "harddrive",
// drive_removed with the mount point). It reports every mounted drive at
// its start, so a restarted server learns the drives again.
//
// Classification, from the kernel's block-device attributes: a disk whose
// "removable" attribute is 1 (USB sticks, card readers) is a flash drive;
// any other disk attached through USB is a hard-disk drive; internal disks
// are never reported.
//
// The server's port: the monitor is the server's child, so it looks for the
// TCP sockets its parent listens on at 127.0.0.1 or at every address
// (/proc/<parent>/fd against /proc/net/tcp) and takes the first, in port
// order, that answers /rpc/drive_dump with a drive table. It looks again
// whenever a report finds no server. A report that the server took but did
// not answer is sent again on the next round; one it answered, with any
// status, is not.
//
// The environment may name another mount table (ZM_RMM_MOUNTS) and another
// system folder for the block-device attributes (ZM_RMM_SYSFS), so that the
// monitor can be run against a fixture.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One mounted file system: its source (a device path for block devices)
// and its mount point, both with the table's octal escapes decoded.
struct rmm_mount {
  std::string source;
  std::string target;
};

// One drive to report: mount point and type word.
struct rmm_drive {
  std::string root;
  std::string type;
};

enum rmm_kind : int32_t {
  RMM_NOT_REMOVABLE = 0,
  RMM_FLASH = 1,
  RMM_HARDDRIVE = 2,
};

// ---- Pure steps (the fuzz target drives the parser) ----

// Parses a mount table (lines of blank-separated fields: source, mount
// point, type, options, ...); lines with fewer than two fields are skipped.
// "\040"-style octal escapes are decoded; a decoded NUL ends the field.
std::vector<rmm_mount> rmm_parse_mount_table(const char *text, size_t length);

// The path of an RPC request for a drive that came (type non-empty) or
// went: the command with the root percent-encoded. Empty when the root
// cannot be reported (not absolute, or holding "&", which the server's
// parameter parsing splits at, or a control character).
std::string rmm_report_path(const std::string &root, const std::string &type);

// Status code of an HTTP answer's first line; 0 when there is none.
int rmm_answer_status(const std::string &answer);

// ---- The machine ----

// The kind of the block device of a mount source under the system folder
// sys (normally "/sys"); sources outside "/dev/" are not removable.
rmm_kind rmm_classify(const std::string &sys, const std::string &source);

// The removable drives among the mounts, each mount point once, in table
// order.
std::vector<rmm_drive> rmm_drives(const std::vector<rmm_mount> &mounts, const std::string &sys);

// Reads a whole file (at most limit bytes); empty when it cannot be read.
std::string rmm_read_file(const std::string &path, size_t limit);

// The ports on which process pid listens for TCP at 127.0.0.1 or at every
// IPv4 address, ascending.
std::vector<int> rmm_listening_ports(pid_t pid);

// One GET of path from 127.0.0.1:port; the whole answer, or "" when no
// connection could be made. Bounded by timeout_ms per step.
std::string rmm_http_get(int port, const std::string &path, int timeout_ms);

// The port of the media server among the parent's ports (0 when none
// answers like one).
int rmm_find_server_port(pid_t parent);
