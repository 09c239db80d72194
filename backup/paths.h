// Slash-separated path texts as the job's datastore paths and the volumes use them. Nothing
// here looks at the disk.
#pragma once

#include <string>
#include <string_view>


namespace zelvane {

// The shortest equivalent path: repeated slashes collapse, "." elements go, ".." removes the
// element before it (and is dropped right after the root), a trailing slash goes. Nothing is
// looked up on disk. The empty path becomes ".".
std::string cleanPath(std::string_view p);

// The non-empty parts joined by single slashes and cleaned; "" when every part is empty.
std::string joinPath(std::string_view a, std::string_view b);
std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned ("." when there is no slash).
std::string dirPath(std::string_view p);

// The last element ("." for an empty path, "/" for the root); trailing slashes are ignored.
std::string basePath(std::string_view p);

// The extension of the last element: from its last "." on, or "" when it has none.
std::string extPath(std::string_view p);

}  // namespace zelvane
