// The version and the product's web site are settings of the whole build, read from the file that
// CMake reads too (config/product.json). A build through CMake hands its SITE_BASE_URL over in the
// environment, so a site given with -D reaches the page as well. Both Vite configurations give
// them to the page's code as import.meta.env.VITE_APP_VERSION and import.meta.env.VITE_SITE_BASE_URL.

import { readFileSync } from 'node:fs';

const product = JSON.parse(readFileSync(new URL('../config/product.json', import.meta.url), 'utf8'));

export const siteDefine = () => ({
  'import.meta.env.VITE_APP_VERSION': JSON.stringify(product.version),
  'import.meta.env.VITE_SITE_BASE_URL': JSON.stringify(process.env.VITE_SITE_BASE_URL || product.site_base_url),
});
