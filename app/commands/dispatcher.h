// The command dispatcher: the shell's invocation handler. It recognises the 27 command names
// (exactly, case-sensitively), reads each command's arguments from the invocation's JSON
// object in the table's order, runs the body at once ("direct") or as a task of the run
// time ("task"), and answers with the compact JSON of the result or with the rejection: the
// body's error record (four keys) or one of the shell's plain texts below. Called on the
// main thread; direct bodies run inside the call, task bodies never block it.
#pragma once

#include <string_view>
#include <vector>

#include "app/shell/shell.h"

namespace zorv_cli_lib::dispatch {

// The shell's plain rejection texts: the command and the argument are filled in.
inline constexpr std::string_view kArgUnreadableText = "命令 {} 的参数 {} 缺失或类型不对";
// A value outside its list: the command, the argument, the value found and the accepted values
// joined by kAcceptedSeparator.
inline constexpr std::string_view kArgValueText = "命令 {} 的参数 {} 取值“{}”不对，可选值：{}";
inline constexpr std::string_view kAcceptedSeparator = "、";
inline constexpr std::string_view kStateMissingText = "命令 {} 用到的应用状态还没有就绪";

enum class RunKind { kDirect, kTask };

struct CommandInfo {
  std::string_view name;
  RunKind run;
  // The JSON arguments in the order they are read.
  std::vector<std::string_view> args;
};

// The command table, in the order of the front end's documentation.
const std::vector<CommandInfo>& command_table();

}  // namespace zorv_cli_lib::dispatch

namespace zorv_cli_lib::run {

// The invocation handler installed in the shell.
shell::Handled dispatch_command(shell::Shell& app, shell::Invocation& invocation);

}  // namespace zorv_cli_lib::run
