#!/bin/sh
# check_plugin_exports.sh LIB NAME: the plug-in library LIB defines exactly
# NAME_init and NAME_fini among its dynamic symbols (no other function, no
# data, no C++ name).
lib=$1 name=$2
[ -f "$lib" ] || { echo "missing: $lib"; exit 1; }
got=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort | tr '\n' ' ')
want="${name}_fini ${name}_init "
if [ "$got" != "$want" ]; then
  echo "$lib exports: $got(only ${name}_init and ${name}_fini allowed)"
  exit 1
fi
echo "$lib exports: $got"
