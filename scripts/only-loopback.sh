# Sourced by the suites of scripts/suites.d that use the network: ends the
# suite unless it runs in a private network namespace (one that holds only
# lo), so that nothing it sends can leave the machine.
if [ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" != "lo" ]; then
  echo "refusing to run: this is not a private network namespace"; exit 1
fi
