// The state file: the registration table saved after every change, so that
// a daemon started again with -w gets back every registration, even after
// being killed without warning.
//
// Format (text, one record a line, fields separated by one space):
//   slotkeeper-state 1
//   <program> <version> <netid> <universal address> <owner>
//   ...
//   end <number of records>
// Numbers are decimal.  In the text fields every byte outside "!" to "~",
// and "%" itself, is written as "%" and two upper-case hex digits.  The
// file is written beside the old one and renamed over it, so a reader sees
// either the old table or the new one, whole.
#pragma once

#include <sys/types.h>

#include <string>

constexpr char STATE_DIRECTORY[] = "/run/slotkeeper";
constexpr char STATE_FILE_NAME[] = "state";

// Makes the directory (as root) and hands it to the user the daemon will
// run as; false (logged) when it cannot.
bool state_directory_prepare(const std::string& directory, uid_t user,
                             gid_t group);

// From now on every change is written to `directory`/state.
void state_file_enable(const std::string& directory);

// Puts the saved entries after the daemon's own.  A missing file is no
// error; a file that is not a regular file of this user, is writable by
// others, or does not read as a whole table is reported and ignored.
// Entries of the port mapper program itself are never restored.
void state_file_restore(const std::string& directory);
