// The product's web site is a setting of the whole build (CMake's SITE_BASE_URL, handed over in the
// environment); a build of the page alone takes the default CMake would. Both Vite configurations
// give it to the page's code as import.meta.env.VITE_SITE_BASE_URL.

import { readFileSync } from 'node:fs';

function siteBaseUrl() {
  const given = process.env.VITE_SITE_BASE_URL;
  if (given) return given;
  const cmake = readFileSync(new URL('../CMakeLists.txt', import.meta.url), 'utf8');
  const found = cmake.match(/^set\(SITE_BASE_URL "([^"]+)"/m);
  if (!found) throw new Error('CMakeLists.txt names no SITE_BASE_URL');
  return found[1];
}

export const siteDefine = () => ({ 'import.meta.env.VITE_SITE_BASE_URL': JSON.stringify(siteBaseUrl()) });
