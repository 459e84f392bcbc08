"""The kernels of two builds side by side: before and after a change.

Run: python3 benchmarks/bench_builds.py BASE_DIR NEW_DIR [ROUNDS]
where each directory holds the three built modules (e.g. a copy of build/dev from each commit).
Each round times every kernel once per build, in a child interpreter of its own, alternating the
builds so that both see the same load; the table gives the median of the rounds and NEW / BASE.
"""
import json
import os
import statistics
import subprocess
import sys

CHILD = r'''
import sys, time, json, numpy as np
TESTS = sys.argv[1]
import Vesmark, quillon, braxel
rng = np.random.default_rng(0)
def t(f, n=5):
    f(); s=[]
    for _ in range(n):
        a=time.perf_counter(); f(); s.append(time.perf_counter()-a)
    return sorted(s)[len(s)//2]
f32=lambda *s: rng.random(s, dtype=np.float32)
big=f32(128,128,128); out=np.zeros((64,64,64),np.float32)
u8=(rng.random((128,128,128))*255).astype(np.uint8); u16=(rng.random((128,128,128))*60000).astype(np.uint16)
vols=[f32(64,64,64) for _ in range(5)]; M=np.zeros((12,12)); A=np.zeros(12)
diag=rng.integers(0,3,(256,256)).astype(np.uint8); gm=np.abs(rng.normal(size=(2,6)))+0.5
res=np.zeros((64,64,64),np.float32); ph=np.zeros((64,64,64),np.uint8)
cv=(rng.random((64,64,64))<0.4).astype(np.float32); co=np.zeros((30,2))
pim=(rng.random((200,200,200))*120).astype(np.uint8); pts=rng.integers(0,200,(20000,3)).astype(np.int32); hw=np.full(20000,5,np.int32); por=np.zeros(20000,np.float32)
fo=np.zeros_like(big); k3=np.ones((5,5,5),np.float32)
h=[f32(48,48,48) for _ in range(9)]; ho=[np.zeros((48,48,48),np.float32) for _ in range(12)]
phi=np.eye(4,dtype=np.float32); phi[:3,3]=0.3; ao=np.zeros_like(big)
ps1=f32(12,12,12); ps2=f32(30,30,30); pr=np.zeros(4,np.float32)
r={}
r["binningFloat"]=t(lambda: Vesmark.binningFloat(big,out,np.zeros(3,np.int32),2))
r["binningChar"]=t(lambda: Vesmark.binningChar(u8,out.astype(np.uint8),np.zeros(3,np.int32),2))
r["binningUInt"]=t(lambda: Vesmark.binningUInt(u16,out.astype(np.uint16),np.zeros(3,np.int32),2))
r["computeDICoperators"]=t(lambda: Vesmark.computeDICoperators(*vols,M,A))
r["computeDICjacobian"]=t(lambda: Vesmark.computeDICjacobian(*vols,A))
r["computeDICoperatorsGM"]=t(lambda: Vesmark.computeDICoperatorsGM(*vols,diag,gm,M,A))
r["computeGMresidualAndPhase"]=t(lambda: Vesmark.computeGMresidualAndPhase(vols[0]*200,vols[1]*200,diag,gm,res,ph))
r["correlation 1 thread"]=t(lambda: quillon.computeCorrelationFunction(cv,co,1,1),3)
r["correlation 2 threads"]=t(lambda: quillon.computeCorrelationFunction(cv,co,1,2),3)
r["porosityFieldBinary"]=t(lambda: quillon.porosityFieldBinary(pim,pts,hw,por),3)
r["average"]=t(lambda: braxel.average(big,fo,k3),3)
r["variance"]=t(lambda: braxel.variance(big,fo,k3),3)
r["hessian"]=t(lambda: braxel.hessian(*h,*ho),3)
r["applyPhi"]=t(lambda: Vesmark.applyPhi(big,ao,phi,np.full(3,64,np.float32),1))
r["pixelSearch"]=t(lambda: Vesmark.pixelSearch(ps1,ps2,pr),3)
sys.path.insert(0, TESTS)
from reference_mesh_correlation import kuhn_mesh, kuhn_labels
nodes,conn=kuhn_mesh((6,6,6),(10.5,)*3); labels=kuhn_labels((64,64,64),(6,6,6),(10.5,)*3)
mi=vols[0]; grad=np.stack(np.gradient(mi)).astype(np.float32); disp=rng.normal(0,0.5,nodes.shape)
mg=np.zeros((len(conn),3)); mM=np.zeros((3*len(nodes),)*2); mF=np.zeros(3*len(nodes)); mo=np.zeros_like(mi)
r["computeGradientPerTet"]=t(lambda: Vesmark.computeGradientPerTet(labels,grad,conn,nodes,mg))
r["computeDICglobalMatrix"]=t(lambda: Vesmark.computeDICglobalMatrix(labels,grad,conn,nodes,mM))
r["computeDICglobalVector"]=t(lambda: Vesmark.computeDICglobalVector(labels,grad,mi,vols[1],conn,nodes,mF))
r["applyMeshTransformation"]=t(lambda: Vesmark.applyMeshTransformation(mi,labels,mo,conn,nodes,disp,0))
n=150; yy,xx=np.meshgrid(np.arange(n),np.arange(n),indexing="ij")
verts=np.stack([np.sin(yy/9.0)*np.cos(xx/7.0)*5,yy,xx],-1).reshape(-1,3).astype(float).tolist()
q=(yy[:-1,:-1]*n+xx[:-1,:-1]).ravel()
faces=np.concatenate([np.stack([q,q+1,q+n],1),np.stack([q+1,q+n+1,q+n],1)]).tolist()
r["computeCurvatures"]=t(lambda: quillon.computeCurvatures(faces,verts),3)
print(json.dumps(r))
'''
TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
builds = dict(base=sys.argv[1], new=sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
times = {b: {} for b in builds}
for _ in range(rounds):
    for b, path in builds.items():
        out = subprocess.run([sys.executable, "-c", CHILD, TESTS], env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True, check=True).stdout
        for k, v in json.loads(out).items():
            times[b].setdefault(k, []).append(v)
for k in times["base"]:
    base, new = statistics.median(times["base"][k]), statistics.median(times["new"][k])
    print(f"{k:28s} base {base*1e3:9.2f} ms  new {new*1e3:9.2f} ms  new/base {new/base:6.3f}")
