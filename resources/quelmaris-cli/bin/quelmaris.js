#!/usr/bin/env node
'use strict';

// The application ships this package in place of the maker's agent release, which cannot be
// shipped from here. It answers the version probe the application makes and nothing else.
const VERSION = '1.13.45';

const args = process.argv.slice(2);
if (args.length === 1 && args[0] === '--version') {
  process.stdout.write(`quelmaris ${VERSION}\n`);
  process.exit(0);
}
process.stderr.write('This Quelmaris CLI build only reports its version; run quelmaris --version.\n');
process.exit(1);
