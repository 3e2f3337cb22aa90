#!/usr/bin/env node
'use strict';

// The test build packs this package in place of the maker's agent release, which cannot be
// shipped from here. Its package name and version are no release's: it cannot pass for the
// maker's package, and detection ranks any real agent above it. It answers the version probe the
// application makes and nothing else.
const VERSION = require('../package.json').version;

const args = process.argv.slice(2);
if (args.length === 1 && args[0] === '--version') {
  process.stdout.write(`quelmaris ${VERSION} (test stand-in)\n`);
  process.exit(0);
}
process.stderr.write('This is the test stand-in of the Quelmaris CLI: it only reports its version.\n');
process.exit(1);
