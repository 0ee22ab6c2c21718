// The firewall on Windows: Windows Firewall's own interface (INetFwPolicy2) for each profile's
// switches and the rules, and the security centre's list of firewalls (WMI's
// root\SecurityCenter2, FirewallProduct) for another maker's firewall. Every question the
// interface declines to answer (Wine's firewall, for one, answers no profile question) stays
// without a value, so the check says it cannot tell rather than that the phones are kept out.
#include <windows.h>
// clang-format off
#include <netfw.h>
#include <wbemidl.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/firewall.h"
#include "platform/windows/com.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace {

using windows::Bstr;
using windows::ComPtr;

constexpr NET_FW_PROFILE_TYPE2 kProfiles[3] = {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE,
                                               NET_FW_PROFILE2_PUBLIC};

std::optional<bool> flag(HRESULT result, VARIANT_BOOL value) {
  if (FAILED(result)) return std::nullopt;
  return value != VARIANT_FALSE;
}

// A rule's program with its variables (%ProgramFiles%) expanded, as Windows matches it.
std::string expanded(const std::string& program) {
  const std::wstring wide = windows::widen(program);
  const DWORD size = ExpandEnvironmentStringsW(wide.c_str(), nullptr, 0);
  if (size == 0) return program;
  std::wstring out(size, L'\0');
  if (ExpandEnvironmentStringsW(wide.c_str(), out.data(), size) != size) return program;
  out.resize(size - 1);
  return windows::narrow(out);
}

std::optional<FirewallRule> readRule(INetFwRule* rule) {
  FirewallRule r;
  Bstr name;
  Bstr program;
  Bstr ports;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_IN;
  NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  LONG profiles = 0;
  LONG protocol = 0;
  // A rule whose kind cannot be read is left out; the parts that may be empty are read apart.
  if (FAILED(rule->get_Direction(&direction)) || FAILED(rule->get_Action(&action)) ||
      FAILED(rule->get_Enabled(&enabled)) || FAILED(rule->get_Profiles(&profiles)) ||
      FAILED(rule->get_Protocol(&protocol))) {
    return std::nullopt;
  }
  if (SUCCEEDED(rule->get_Name(name.put()))) r.name = name.text();
  if (SUCCEEDED(rule->get_ApplicationName(program.put()))) r.program = expanded(program.text());
  if (SUCCEEDED(rule->get_LocalPorts(ports.put())) && ports.get() != nullptr) {
    r.localPorts = ports.text();
  }
  r.inbound = direction == NET_FW_RULE_DIR_IN;
  r.allow = action == NET_FW_ACTION_ALLOW;
  r.enabled = enabled != VARIANT_FALSE;
  r.profiles = static_cast<unsigned>(profiles);
  r.protocol = static_cast<int>(protocol);
  return r;
}

std::optional<std::vector<FirewallRule>> readRules(INetFwPolicy2* policy) {
  ComPtr<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put())) || !rules) return std::nullopt;
  ComPtr<IUnknown> unknown;
  if (FAILED(rules->get__NewEnum(unknown.put())) || !unknown) return std::nullopt;
  ComPtr<IEnumVARIANT> items;
  if (FAILED(unknown->QueryInterface(IID_IEnumVARIANT, items.putVoid())) || !items) {
    return std::nullopt;
  }
  std::vector<FirewallRule> found;
  for (;;) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    if (items->Next(1, &item, &fetched) != S_OK || fetched != 1) break;
    if (item.vt == VT_DISPATCH && item.pdispVal != nullptr) {
      ComPtr<INetFwRule> rule;
      if (SUCCEEDED(item.pdispVal->QueryInterface(__uuidof(INetFwRule), rule.putVoid())) && rule) {
        if (auto r = readRule(rule.get())) found.push_back(std::move(*r));
      }
    }
    VariantClear(&item);
  }
  return found;
}

// The security centre's state of a product: the second byte's high nibble is 1 while it is on.
bool productOn(unsigned state) { return ((state >> 12) & 0xf) == 1; }

std::vector<std::string> otherFirewalls() {
  std::vector<std::string> names;
  ComPtr<IWbemLocator> locator;
  if (FAILED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                              locator.putVoid()))) {
    return names;
  }
  ComPtr<IWbemServices> services;
  Bstr space(L"ROOT\\SecurityCenter2");
  if (FAILED(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                    services.put()))) {
    return names;
  }
  CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                    RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
  Bstr language(L"WQL");
  Bstr query(L"SELECT displayName, productState FROM FirewallProduct");
  ComPtr<IEnumWbemClassObject> rows;
  if (FAILED(services->ExecQuery(language.get(), query.get(),
                                 WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                 rows.put()))) {
    return names;
  }
  for (;;) {
    ComPtr<IWbemClassObject> row;
    ULONG count = 0;
    // A security centre that does not answer within seconds is taken to know of none.
    if (rows->Next(5000, 1, row.put(), &count) != WBEM_S_NO_ERROR || count != 1) break;
    VARIANT name;
    VARIANT state;
    VariantInit(&name);
    VariantInit(&state);
    if (SUCCEEDED(row->Get(L"displayName", 0, &name, nullptr, nullptr)) &&
        SUCCEEDED(row->Get(L"productState", 0, &state, nullptr, nullptr)) && name.vt == VT_BSTR &&
        name.bstrVal != nullptr && (state.vt == VT_I4 || state.vt == VT_UI4)) {
      const unsigned value = state.vt == VT_I4 ? static_cast<unsigned>(state.lVal) : state.ulVal;
      if (productOn(value)) {
        names.push_back(
            windows::narrow(std::wstring_view(name.bstrVal, SysStringLen(name.bstrVal))));
      }
    }
    VariantClear(&name);
    VariantClear(&state);
  }
  return names;
}

}  // namespace

std::optional<FirewallState> readFirewall() {
  FirewallState state;
  windows::ComScope com;
  if (!com.ready()) return state;
  ComPtr<INetFwPolicy2> policy;
  if (SUCCEEDED(CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER,
                                 __uuidof(INetFwPolicy2), policy.putVoid())) &&
      policy) {
    for (int i = 0; i < 3; ++i) {
      FirewallProfileState& p = state.profiles[i];
      VARIANT_BOOL value = VARIANT_FALSE;
      p.on = flag(policy->get_FirewallEnabled(kProfiles[i], &value), value);
      value = VARIANT_FALSE;
      p.blockAllInbound = flag(policy->get_BlockAllInboundTraffic(kProfiles[i], &value), value);
      NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
      if (SUCCEEDED(policy->get_DefaultInboundAction(kProfiles[i], &action))) {
        p.defaultInboundAllows = action == NET_FW_ACTION_ALLOW;
      }
    }
    LONG current = 0;
    if (SUCCEEDED(policy->get_CurrentProfileTypes(&current))) {
      state.currentProfiles = static_cast<unsigned>(current);
    }
    state.rules = readRules(policy.get());
  }
  state.otherFirewalls = otherFirewalls();
  return state;
}

}  // namespace kelmot::platform
