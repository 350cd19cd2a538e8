/*
 * Decides who handles a page call, trying the program's commands before the window's access table,
 * and words the errors for the calls turned away.
 */
#include "framework/access.h"

namespace tormel::desktop::fw {

CallKind classifyCall(const Capability* capability, std::string_view cmd) {
  if (cmd.find('|') == std::string_view::npos) return CallKind::Unknown;
  // A window without a capability is refused each name that contains the separator.
  return capability && capability->allows(cmd) ? CallKind::Framework : CallKind::Refused;
}

std::string refusal(CallKind kind, std::string_view cmd, std::string_view window) {
  std::string name = "\"" + std::string(cmd) + "\"";
  if (kind == CallKind::Unknown) return "commande " + name + " introuvable";
  return name + " n'est pas permis à la fenêtre \"" + std::string(window) + "\"";
}

std::string notImplemented(std::string_view cmd) {
  return "\"" + std::string(cmd) + "\" n'est pas fourni par ce programme";
}

bool admitCall(Invoke& call, const std::function<bool(Invoke&)>& commands, const Capability* capability) {
  // A command that took the call has also answered it, so false here means finished, not refused.
  if (commands && commands(call)) return false;
  auto kind = classifyCall(capability, call.cmd);
  if (kind == CallKind::Framework) return true;
  call.reply.reject(refusal(kind, call.cmd, call.window));
  return false;
}

}  // namespace tormel::desktop::fw
