// A `cli` store's account's model provider (the outside service, or another one by API key) and its
// saved models, which the model pickers offer.

import { asList } from '../../lib/asList.js';
import { invokeBackend } from '../../lib/bridge.js';

export const BRIDGE_UNAVAILABLE = "The provider bridge isn't available on Linux yet — turn Bridge off to save.";

// `reload` lists the accounts again, so that they show a changed provider.
export function providerSettings({ reload }) {
  async function setProviderConfig(name, config) {
    await invokeBackend('set_cli_provider_config', { name, config });
    await reload();
  }

  return {
    getProviderConfig: (name) => invokeBackend('get_cli_provider_config', { name }),
    setProviderConfig,
    probeProvider: (baseUrl, apiKey) => invokeBackend('probe_cli_provider', { baseUrl, apiKey }),

    async setDefaultModel(name, model) {
      const config = await invokeBackend('get_cli_provider_config', { name });
      await setProviderConfig(name, { ...config, model });
    },

    getProviderModels: async (name) => asList(await invokeBackend('list_cli_provider_models', { name })),
    addProviderModel: (name, id, label) => invokeBackend('add_cli_provider_model', { name, id, label }),
    updateProviderModel: (name, oldId, newId, label) =>
      invokeBackend('update_cli_provider_model', { name, oldId, newId, label }),
    removeProviderModel: (name, id) => invokeBackend('remove_cli_provider_model', { name, id }),
    refreshProviderModelsFromAnthropic: (name) => invokeBackend('refresh_cli_provider_models', { name }),
  };
}
