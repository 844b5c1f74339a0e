#!/usr/bin/env python3
"""The video of a program or transport stream as its multiplex delivers it: per picture (access
unit, headers in front of the next one excluded) the arrival of its last byte against its
decoding time (transport stream: packets at the rate between the first and last PCR; program
stream: each pack's SCR and mux rate), and the buffer's fullness just before each decoding from
those arrivals against vbv_buffer_size. A picture without a DTS of its own is decoded a period
after the one before. Program streams may be MPEG-2 or MPEG-1 (system streams and VCD tracks:
MPEG-1 packs and packet headers, 2324-byte sectors, the 20 zero bytes after each VCD audio
sector); transport streams 188- or 204-byte packets.
Usage: arrival_check.py FILE [PERIOD_TICKS] (the first sequence header's frame period by default,
3600 when it states none). ARRIVAL_VERBOSE=1 prints a line per picture (coding order): its bytes,
decoding time, the arrival of its first and last byte, and the lead.
"""
import sys
d=open(sys.argv[1],'rb').read()
def ts(b): return ((b[0]>>1)&7)<<30|b[1]<<22|(b[2]>>1)<<15|b[3]<<7|b[4]>>1
es=bytearray(); arr=[]; stamped=[]
size=204 if len(d)>204 and d[0]==0x47 and d[204]==0x47 and (len(d)<=188 or d[188]!=0x47) else 188
if d[0]==0x47:
    pcrs=[]
    for i in range(0,len(d),size):
        p=d[i:i+188]; afc=(p[3]>>4)&3
        if afc&2 and p[4]>0 and p[5]&0x10:
            b=p[6:12]; pcrs.append((i, ((b[0]<<25)|(b[1]<<17)|(b[2]<<9)|(b[3]<<1)|(b[4]>>7))*300+(((b[4]&1)<<8)|b[5])))
    (i0,c0),(i1,c1)=pcrs[0],pcrs[-1]
    tpb=(c1-c0)/(i1-i0)/300.0
    vpid=None
    for i in range(0,len(d),size):
        p=d[i:i+188]; pid=((p[1]&0x1f)<<8)|p[2]; afc=(p[3]>>4)&3
        off=4
        if afc&2: off=5+p[4]
        if not afc&1: continue
        pl=p[off:]
        if p[1]&0x40 and pl[:3]==b'\0\0\1' and 0xe0<=pl[3]<=0xef:
            vpid=pid
            fl=pl[7]>>6; h=9+pl[8]
            if fl&2: stamped.append((len(es), ts(pl[14:19]) if fl==3 else ts(pl[9:14])))
            pl=pl[h:]
        elif pid!=vpid: continue
        t=c0/300.0+(i+187-i0)*tpb
        es+=pl; arr+= [t]*len(pl)
else:
    i=0; scr=0; tpb=0; pack=0
    while i+6<=len(d):
        if d[i:i+3]!=b'\0\0\1' or d[i+3]<0xB9:
            # Not a pack or packet start: the zero bytes that end a VCD audio sector, or a sector's
            # fill; the next start code of the systems layer follows.
            k=d.find(b'\0\0\1',i+1)
            while k>=0 and k+3<len(d) and d[k+3]<0xB9: k=d.find(b'\0\0\1',k+1)
            if k<0: break
            i=k; continue
        c=d[i+3]
        if c==0xBA:
            b=d[i+4:i+14]
            if b[0]>>6==1:  # MPEG-2 pack header
                scr=(((b[0]>>3)&7)<<30|(b[0]&3)<<28|b[1]<<20|(b[2]>>3)<<15|(b[2]&3)<<13|b[3]<<5|b[4]>>3)+((b[4]&3)<<7|b[5]>>1)/300
                rate=(b[6]<<14|b[7]<<6|b[8]>>2)*400; tpb=90000*8/rate; pack=i; i+=14+(b[9]&7); continue
            scr=ts(b[0:5]); rate=(((b[5]&0x7f)<<15)|(b[6]<<7)|(b[7]>>1))*400  # MPEG-1
            tpb=90000*8/rate; pack=i; i+=12; continue
        if c==0xB9: break
        end=i+6+(d[i+4]<<8|d[i+5])
        if 0xE0<=c<=0xEF:
            if d[i+6]>>6==2:  # MPEG-2 PES header
                fl=d[i+7]>>6; pl=i+9+d[i+8]
                if fl&2: stamped.append((len(es), ts(d[i+14:i+19]) if fl==3 else ts(d[i+9:i+14])))
            else:  # MPEG-1: stuffing, STD buffer, then the stamps
                k=i+6
                while d[k]==0xFF: k+=1
                if d[k]>>6==1: k+=2
                if d[k]>>4==2: stamped.append((len(es), ts(d[k:k+5]))); k+=5
                elif d[k]>>4==3: stamped.append((len(es), ts(d[k+5:k+10]))); k+=10
                else: k+=1
                pl=k
            for o in range(pl,end): arr.append(scr+(o-pack)*tpb)
            es+=d[pl:end]
        i=end
starts=[];pics=[]
k=es.find(b'\0\0\1')
while k>=0 and k+3<len(es):
    c=es[k+3]
    if c in (0,0xb3,0xb8,0xb7): starts.append(k)
    if c==0: pics.append(k)
    k=es.find(b'\0\0\1',k+3)
import bisect, os
verbose=os.environ.get('ARRIVAL_VERBOSE','')!=''
def seq_period():
    q=es.find(b'\0\0\1\xb3')
    if q<0 or q+8>len(es): return 3600
    rates={1:24000/1001,2:24,3:25,4:30000/1001,5:30,6:50,7:60000/1001,8:60}
    r=rates.get(es[q+7]&15)
    return 90000/r if r else 3600
s=0; dts=None; used=-1; low=1e18; lows=[]; period=float(sys.argv[2]) if len(sys.argv)>2 else seq_period()
sk=[x[0] for x in stamped]
for n,p in enumerate(pics):
    j=bisect.bisect_right(sk,p)-1
    if j>used and j>=0: dts=stamped[j][1]; used=j
    else: dts+=period
    q=bisect.bisect_right(starts,p)
    last=(starts[q] if q<len(starts) else len(es))-1
    lead=dts-arr[last]
    if verbose: print(f"{n} bytes {last+1-p} dts {dts:.0f} start {arr[p]:.0f} end {arr[last]:.0f} lead {lead:.0f}")
    if lead<low: low=lead
    if lead<0: lows.append((n,round(lead)))
print(f"pictures {len(pics)} smallest end lead {low:.0f} ticks; late: {len(lows)} {lows[:8]}")
# Buffer fullness from the real arrivals: just before each decoding, bytes arrived from the end of
# the picture before (headers included) up to that time; the largest against vbv_buffer_size.
q=es.find(b'\0\0\1\xb3'); hh=es[q+4:q+12]; buf=(((hh[6]&0x1f)<<5)|(hh[7]>>3))*2048
ends=[]
for n,p in enumerate(pics):
    q=bisect.bisect_right(starts,p); ends.append(starts[q] if q<len(starts) else len(es))
dts=None; used=-1; worst=0; at=None
for n,p in enumerate(pics):
    j=bisect.bisect_right(sk,p)-1
    if j>used and j>=0: dts=stamped[j][1]; used=j
    else: dts+=period
    arrived=bisect.bisect_right(arr,dts)
    held=arrived-(ends[n-1] if n else 0)
    if held>worst: worst=held; at=n
print(f"largest fullness from arrivals {worst} of {buf} ({worst/buf:.4f}) at picture {at}")
