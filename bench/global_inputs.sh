#!/bin/sh
# The global 0.5-degree land grid the NetCDF benchmarks share, made once:
# CDO's built-in topography above sea level as the land mask (~85 000
# cells), YEARS years of a made-up but plausible climate in K and
# kg m-2 s-1 from 1901, as tas.nc and pr.nc (64-bit offset) and tas_z.nc and
# pr_z.nc (NetCDF-4, deflate level 1, a chunk per map), in DIR.
#
# usage: bench/global_inputs.sh DIR YEARS
set -eu
cd "$1"
years=$2
steps=$((years * 12))
if [ ! -s tas.nc ] || [ ! -s pr.nc ] || [ "$(cat steps.txt 2>/dev/null)" != "$steps" ]; then
  echo "generating tas.nc and pr.nc: 720 x 360 cells, $steps months ..."
  cdo -s -f nc topo topo.nc
  cdo -s -f nc -setattribute,tas@units=K,tas@standard_name=air_temperature \
    -settaxis,1901-01-16,00:00:00,1mon \
    -expr,'tas = 273.15 + 28 - 0.4*abs(clat(topo)) - 0.0065*topo + 15*(clat(topo)/90)*sin(2*3.14159265*(ctimestep()-4)/12) + 1.5*sin(ctimestep()*0.7 + clon(topo)*0.1);' \
    -duplicate,$steps -ifthen -gtc,0 topo.nc topo.nc months.nc
  # CDO writes a monthly axis in months; CF readers want days.
  cdo -s -setreftime,1900-01-01,00:00:00,days months.nc tas.nc
  cdo -s -f nc -setattribute,pr@units='kg m-2 s-1',pr@standard_name=precipitation_flux \
    -settaxis,1901-01-16,00:00:00,1mon \
    -expr,'pr = (2.5 + (topo - topo) + 1.2*cos(clat(topo)*0.05) + 1.2*sin(ctimestep()*0.37 + clon(topo)*0.05)) / 86400;' \
    -duplicate,$steps -ifthen -gtc,0 topo.nc topo.nc months.nc
  cdo -s -setreftime,1900-01-01,00:00:00,days months.nc pr.nc
  rm -f months.nc
  # The same as NetCDF-4 with deflate and a chunk per map, as most data comes.
  cdo -s -f nc4 -z zip_1 copy tas.nc tas_z.nc
  cdo -s -f nc4 -z zip_1 copy pr.nc pr_z.nc
  echo "$steps" > steps.txt
fi
