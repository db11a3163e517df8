#include "core/tooling/file_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/atomic_write.h"
#include "base/beneath.h"
#include "base/file.h"
#include "base/no_destructor.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "core/tooling/resolve_tool_path.h"
#include "core/tooling/tool_arguments.h"

namespace tovi::core {

const json::RecordTable<ReadFileParams>& read_file_params_table() {
  static const NoDestructor table(
      json::RecordTable<ReadFileParams>("ReadFileParams", {json::required("path", &ReadFileParams::path)}));
  return *table;
}

const json::RecordTable<WriteFileParams>& write_file_params_table() {
  static const NoDestructor table(json::RecordTable<WriteFileParams>(
      "WriteFileParams",
      {json::required("path", &WriteFileParams::path), json::required("content", &WriteFileParams::content)}));
  return *table;
}

namespace {

constexpr std::string_view kOutside = "Error: path leads outside the task workspace";

// The task workspace, opened as the root that every path of a call is resolved below.
BeneathOpen open_workspace(const std::filesystem::path& workspace_dir) {
  UniqueFd fd(::open(workspace_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return BeneathOpen{UniqueFd(), errno};
  return BeneathOpen{std::move(fd), 0};
}

// A failure to open below the workspace as the tool's answer: a path that a link leads out of
// the workspace is refused like one that climbs out by itself.
std::string open_failure(int error) {
  return error == EXDEV ? std::string(kOutside) : "Error: " + os_error_text(error);
}

// Writes `content` at `relative` below the workspace. Missing folders of the given path are made
// on the way (one that cannot be made fails the write). A link at the final name is followed
// while it stays inside the workspace, so the file it names is replaced; a link leading out is
// refused like a path that climbs out.
std::string write_below(int workspace_fd, std::string relative, std::string_view content) {
  bool make_folders = true;  // only for the path as given, never for a link's target
  for (int links = 0;; ++links) {
    const size_t slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    BeneathOpen folder;
    if (slash != std::string::npos) {
      folder = open_folder_beneath(workspace_fd, std::string_view(relative).substr(0, slash), make_folders);
      if (!folder.ok()) return open_failure(folder.error);
    }
    const int folder_fd = folder.fd.valid() ? folder.fd.get() : workspace_fd;
    if (name.empty() || name == "." || name == "..") return "Error: " + os_error_text(EISDIR);
    char target[4096];
    const ssize_t n = ::readlinkat(folder_fd, name.c_str(), target, sizeof target);
    if (n < 0) {
      // Not a link (or nothing there yet): the name itself is replaced.
      Status written = write_file_atomic_at(folder_fd, name, content);
      if (!written.ok()) return "Error: " + written.error();
      return "File written.";
    }
    if (links == kMaxFollowedLinks) return "Error: " + os_error_text(ELOOP);
    if (static_cast<size_t>(n) == sizeof target) return "Error: " + os_error_text(ENAMETOOLONG);
    if (n == 0) return "Error: " + os_error_text(ENOENT);
    if (target[0] == '/') return std::string(kOutside);
    std::string next = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
    next.append(target, static_cast<size_t>(n));
    relative = std::move(next);
    make_folders = false;
  }
}

}  // namespace

json::Value ReadFileTool::parameters() const { return string_fields_schema({"path"}); }

std::string ReadFileTool::execute(const json::Value& arguments, const ToolContext& context) const {
  Result<ReadFileParams> params = read_tool_arguments(arguments, read_file_params_table());
  if (!params.ok()) return params.error();
  Result<std::string> relative = resolve_tool_relative_path(params->path);
  if (!relative.ok()) return relative.error();
  BeneathOpen workspace = open_workspace(context.workspace_dir);
  if (!workspace.ok()) return "File not found.";
  // Non-blocking, so that a pipe made in the workspace cannot stall the call; only regular files
  // are read.
  BeneathOpen file = open_beneath(workspace.fd.get(), *relative, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!file.ok()) return file.error == EXDEV ? std::string(kOutside) : "File not found.";
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "File not found.";
  Result<std::string> text = read_open_file(file.fd.get());
  if (!text.ok() || !is_valid_utf8(*text)) return "File not found.";
  return std::move(text).value();
}

json::Value WriteFileTool::parameters() const { return string_fields_schema({"path", "content"}); }

std::string WriteFileTool::execute(const json::Value& arguments, const ToolContext& context) const {
  Result<WriteFileParams> params = read_tool_arguments(arguments, write_file_params_table());
  if (!params.ok()) return params.error();
  Result<std::string> relative = resolve_tool_relative_path(params->path);
  if (!relative.ok()) return relative.error();
  // A path that comes back to the workspace names the task folder itself, never a file.
  if (relative->empty()) return "Error: " + os_error_text(EISDIR);
  // The task folder itself is made as given, when missing; everything below it is made and
  // opened below it.
  BeneathOpen workspace = open_workspace(context.workspace_dir);
  if (!workspace.ok() && workspace.error == ENOENT) {
    (void)create_dir_all(context.workspace_dir);
    workspace = open_workspace(context.workspace_dir);
  }
  if (!workspace.ok()) return "Error: " + os_error_text(workspace.error);
  return write_below(workspace.fd.get(), std::move(relative).value(), params->content);
}

}  // namespace tovi::core
