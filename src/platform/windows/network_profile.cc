// The connected networks on Windows, from the network list (INetworkListManager): for each
// connection, its network's name and category and the adapter it runs over, so that the
// network of the adapter that carries the home address can be told apart from any other.
#include <windows.h>
// clang-format off
#include <netlistmgr.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/network_profile.h"
#include "platform/windows/com.h"
#include "platform/windows/system_error.h"

namespace kelmot::platform {
namespace {

using windows::Bstr;
using windows::ComPtr;

// "{4D36E972-E325-11CE-BFC1-08002BE10318}", as GetAdaptersAddresses names the adapter.
std::string guidText(const GUID& id) {
  wchar_t text[40] = {};
  if (StringFromGUID2(id, text, 40) == 0) return {};
  return windows::narrow(text);
}

NetworkCategory categoryOf(NLM_NETWORK_CATEGORY category) {
  switch (category) {
    case NLM_NETWORK_CATEGORY_PRIVATE: return NetworkCategory::kPrivate;
    case NLM_NETWORK_CATEGORY_DOMAIN_AUTHENTICATED: return NetworkCategory::kDomain;
    default: return NetworkCategory::kPublic;
  }
}

Error listFailed(HRESULT result) {
  return windows::systemError("read Windows' list of networks", static_cast<DWORD>(result));
}

}  // namespace

std::optional<Result<std::vector<ConnectedNetwork>>> connectedNetworks() {
  windows::ComScope com;
  if (!com.ready()) return Result<std::vector<ConnectedNetwork>>(Error("COM is not available"));
  ComPtr<INetworkListManager> manager;
  HRESULT result = CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL,
                                    IID_INetworkListManager, manager.putVoid());
  if (FAILED(result) || !manager) return Result<std::vector<ConnectedNetwork>>(listFailed(result));
  ComPtr<IEnumNetworkConnections> connections;
  result = manager->GetNetworkConnections(connections.put());
  if (FAILED(result) || !connections) {
    return Result<std::vector<ConnectedNetwork>>(listFailed(result));
  }
  std::vector<ConnectedNetwork> networks;
  for (;;) {
    ComPtr<INetworkConnection> connection;
    ULONG fetched = 0;
    if (connections->Next(1, connection.put(), &fetched) != S_OK || fetched != 1) break;
    GUID adapter = {};
    ComPtr<INetwork> network;
    if (FAILED(connection->GetAdapterId(&adapter)) ||
        FAILED(connection->GetNetwork(network.put())) || !network) {
      continue;
    }
    NLM_NETWORK_CATEGORY category = NLM_NETWORK_CATEGORY_PUBLIC;
    if (FAILED(network->GetCategory(&category))) continue;
    Bstr name;
    (void)network->GetName(name.put());
    // Listed once per connection: a network that runs over two adapters appears twice, each
    // time with the adapter of that connection.
    networks.push_back(ConnectedNetwork{name.text(), categoryOf(category), {guidText(adapter)}});
  }
  return Result<std::vector<ConnectedNetwork>>(std::move(networks));
}

}  // namespace kelmot::platform
