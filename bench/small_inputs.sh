#!/bin/sh
# The small inputs of the spei benchmarks, made once: the 20000-cell box
# (a 0.5-degree box of CDO's topography, 1921-2020, the made-up climate of
# global_inputs.sh in K and kg m-2 s-1) as box_tas.nc and box_pr.nc, and 1000
# stations x 100 years of a plausible climate as a station NetCDF,
# stations.nc, in DIR. Files already there are kept.
#
# usage: bench/small_inputs.sh DIR
set -eu
cd "$1"
if [ ! -s stations.nc ]; then
  awk -v n=1000 -v years=100 'BEGIN {
    nt = 12 * years
    printf "netcdf stations {\ndimensions: station = %d ; time = %d ;\nvariables:\n", n, nt
    print "  double time(time) ; time:units = \"days since 1921-01-01\" ; time:calendar = \"noleap\" ;"
    print "  double lat(station) ; lat:standard_name = \"latitude\" ; lat:units = \"degrees_north\" ;"
    print "  double lon(station) ; lon:standard_name = \"longitude\" ; lon:units = \"degrees_east\" ;"
    print "  float tas(station, time) ; tas:units = \"degC\" ; tas:coordinates = \"lat lon\" ;"
    print "  float pr(station, time) ; pr:units = \"mm\" ; pr:coordinates = \"lat lon\" ;"
    print ":featureType = \"timeSeries\" ;\ndata:"
    split("31 28 31 30 31 30 31 31 30 31 30 31", len, " ")
    printf "  time = "; d = 0
    for (t = 0; t < nt; t++) { printf "%s%.1f", (t ? ", " : ""), d + 15; d += len[t % 12 + 1] }
    printf " ;\n  lat = "; for (s = 0; s < n; s++) printf "%s%.4f", (s ? ", " : ""), -55 + 125 * s / n
    printf " ;\n  lon = "; for (s = 0; s < n; s++) printf "%s%.4f", (s ? ", " : ""), -180 + (s * 137.507764) % 360
    srand(11)
    printf " ;\n  tas = "
    for (s = 0; s < n; s++) { lat = -55 + 125 * s / n
      for (t = 0; t < nt; t++) printf "%s%.2f", (s + t ? ", " : ""), 26 - 0.35 * (lat < 0 ? -lat : lat) + 12 * (lat / 70) * sin(6.2831853 * (t % 12 - 3) / 12) + 3 * (rand() - 0.5) }
    printf " ;\n  pr = "
    for (s = 0; s < n; s++)
      for (t = 0; t < nt; t++) printf "%s%.1f", (s + t ? ", " : ""), 75 * (0.4 + 1.6 * rand() * rand()) * (1.2 + sin(6.2831853 * t / 12 + s))
    print " ;\n}"
  }' > stations.cdl
  ncgen -k nc4 -o stations.nc stations.cdl
  rm -f stations.cdl
fi
if [ ! -s box_tas.nc ] || [ ! -s box_pr.nc ]; then
  cdo -s -f nc topo topo.nc
  cdo -s -f nc -setattribute,tas@units=K,tas@standard_name=air_temperature \
    -settaxis,1921-01-16,00:00:00,1mon \
    -expr,'tas = 273.15 + 28 + 0*topo - 0.4*abs(clat(topo)) + 15*(clat(topo)/90)*sin(2*3.14159265*(ctimestep()-4)/12) + 1.5*sin(ctimestep()*0.7 + clon(topo)*0.1);' \
    -duplicate,1200 -sellonlatbox,0,100,0,50 topo.nc months.nc
  cdo -s -setreftime,1900-01-01,00:00:00,days months.nc box_tas.nc
  cdo -s -f nc -setattribute,pr@units='kg m-2 s-1',pr@standard_name=precipitation_flux \
    -settaxis,1921-01-16,00:00:00,1mon \
    -expr,'pr = (2.5 + (topo - topo) + 1.2*cos(clat(topo)*0.05) + 1.2*sin(ctimestep()*0.37 + clon(topo)*0.05)) / 86400;' \
    -duplicate,1200 -sellonlatbox,0,100,0,50 topo.nc months.nc
  cdo -s -setreftime,1900-01-01,00:00:00,days months.nc box_pr.nc
  rm -f months.nc topo.nc
fi
