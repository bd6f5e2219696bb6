// Paths in tests are written with "/" ("spam/m1.eml", "/abs/folder/"); these
// helpers give them as the platform spells them, so that a test compares
// against what the product builds with JoinPath.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The path with every "/" made the platform's separator.
std::string NativePath(std::string_view path);
// An absolute path of the platform for a path written from the root
// ("/abs/folder" -> "C:\abs\folder" on Windows).
std::string RootedPath(std::string_view posixPath);
// Whether two file names (or paths) name the same file where they are
// stored: on Windows without regard to case or to trailing dots and blanks
// (StoredFileName), exactly elsewhere.
bool SameFileName(std::string_view a, std::string_view b);
// A file of this machine's own system named by its POSIX path
// ("/usr/share/clamav-testfiles"): the path itself on POSIX; on Windows the
// same file on drive Z:, where wine shows the Linux root (a real Windows
// machine has no such file, and the tests that need it skip).
std::string HostSystemPath(std::string_view posixPath);
// Whether two lists of file names hold the same files, in any order, the
// names compared as by SameFileName.
bool SameFileNames(std::vector<std::string> a, std::vector<std::string> b);
// The file name of a program of this build ("test_service" ->
// "test_service.exe" on Windows).
std::string ProgramFileName(std::string_view name);
