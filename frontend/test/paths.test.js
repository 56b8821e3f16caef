import { describe, expect, it } from 'vitest';
import { folderName, programLabel, workspaceFolderName } from '../src/lib/paths.js';

describe('short names of paths', () => {
  // [function, path, name]
  const cases = [
    [folderName, '/home/you/code/billing-api', 'billing-api'],
    [folderName, '/home/you/code/billing-api//', 'billing-api'],
    [folderName, 'C:\\Users\\you\\code\\app\\', 'app'],
    [folderName, '/', '/'],
    [folderName, 'plain', 'plain'],
    [workspaceFolderName, '/home/you/ops/', 'ops'],
    [workspaceFolderName, 'C:\\code\\app', 'C:\\code\\app'],
    [workspaceFolderName, '/', '/'],
    [programLabel, '/usr/bin/xterm', 'Custom: xterm'],
    [programLabel, 'C:\\Tools\\term.exe', 'Custom: term.exe'],
    [programLabel, '/opt/terminals/', 'Custom: /opt/terminals/'],
    [programLabel, null, 'Custom program…'],
    [programLabel, '', 'Custom program…'],
  ];
  it.each(cases)('%o of %j is %j', (name, path, expected) => {
    expect(name(path)).toBe(expected);
  });
});
