"""The SRU network and its proximal training written in PyTorch's Python API.

The parity tests and the benchmark peer use it: the same steps as the C++ network, with the same
choice for the carried state's gradient (`lin_r` reads a copy of the state taken before the
in-place data replacement).
"""
import copy
import math
import time

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F


class RefSru(nn.Module):
    def __init__(self, n_inp_channels, n_out_channels, dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback,
                 dim_final_stats, A, device):
        super().__init__()
        S = len(A)
        I, R, Fb, D = dim_iid_stats, dim_rec_stats, dim_rec_stats_feedback, dim_final_stats
        self.numScales = S
        weights = [a for a in A for _ in range(I)]
        self.A_mask = torch.tensor(weights, dtype=torch.float32).reshape(1, -1).double().requires_grad_(False).to(device)
        self.u_t_prev = torch.zeros((1, R * S), dtype=torch.float32, device=device).double()
        self.lin_xr2phi = nn.Linear(n_inp_channels + Fb, I, dtype=torch.float64)
        self.lin_r = nn.Linear(S * R, Fb, dtype=torch.float64)
        self.lin_o = nn.Linear(S * R, D, dtype=torch.float64)
        self.lin_y = nn.Linear(D, n_out_channels, dtype=torch.float64)

    def forward(self, x_t):
        self.r_t = F.elu(self.lin_r(self.u_t_prev.clone()))
        self.phi_t = F.elu(self.lin_xr2phi(torch.cat((x_t, torch.flatten(self.r_t)))))
        self.phi_tile = self.phi_t.repeat(1, self.numScales)
        self.u_t = torch.mul(self.A_mask, self.u_t_prev) + torch.mul(1 - self.A_mask, self.phi_tile)
        self.u_t_prev.data = self.u_t
        self.o_t = F.elu(self.lin_o(self.u_t))
        self.y_t = self.lin_y(self.o_t)
        return self.y_t

    def reset_recurrent_stats(self):
        self.u_t_prev.zero_()


def eight(model):
    return [model.lin_xr2phi.weight, model.lin_xr2phi.bias, model.lin_r.weight, model.lin_r.bias,
            model.lin_o.weight, model.lin_o.bias, model.lin_y.weight, model.lin_y.bias]


def ref_train(model, trainingData, device, numBatches, batchSize, blk_size, predictedIdx, num_features, max_iter,
              lambda1, lambda2, lr, lr_gamma, lr_update_gap, staggerTrainWin, stoppingThresh, verbose):
    n = trainingData.shape[0]
    params = eight(model)
    snapshots = [copy.deepcopy(p.data) for p in params]
    lossVec = torch.zeros((max_iter, 2), dtype=torch.float32, device=device)
    mseLoss = nn.MSELoss(reduction="sum")
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=lr_update_gap, gamma=lr_gamma)
    batchCntr, trainingLoss, fitErr, stoppingCntr = 0, 0, 0, 0
    optimizer.zero_grad()
    shrink1 = nn.Softshrink(lambda1 * lr)
    shrink2 = nn.Softshrink(lambda2 * lr)
    for epoch in range(max_iter):
        start1 = time.time()
        with torch.no_grad():
            for s, p in zip(snapshots, params):
                s.copy_(p)
        batchCntr += 1
        printEpoch = False
        if batchCntr == numBatches + 1:
            batchCntr, trainingLoss, fitErr = 1, 0, 0
            printEpoch = verbose > 0
        offset = 0 if staggerTrainWin == 0 else math.floor(np.random.rand() * (batchSize - blk_size))
        start_time = (batchCntr - 1) * batchSize + offset
        stop_time = start_time + blk_size - 1
        optimizer.zero_grad()
        model.reset_recurrent_stats()
        losses = []
        for tt in range(start_time, stop_time):
            model.forward(trainingData[:, tt])
            target = trainingData[predictedIdx * num_features:(predictedIdx + 1) * num_features, tt + 1]
            losses.append((1 / (blk_size - 1)) * mseLoss(torch.flatten(model.y_t), target))
        sum(losses).backward()
        lossVec[epoch][0] = sum(loss.item() for loss in losses)
        optimizer.step()
        optimizer.zero_grad()
        with torch.no_grad():
            W = model.lin_xr2phi.weight
            W[:, n:] = shrink1(W[:, n:])
            for p in params[1:]:
                p.copy_(shrink1(p))
            inp = W[:, :n]
            num_nodes = int(n / num_features)
            l2 = torch.norm(inp, p=2, dim=0, keepdim=True)
            for node in range(num_nodes):
                l2[:, node * num_features:(node + 1) * num_features] = torch.norm(
                    inp[:, node * num_features:(node + 1) * num_features])
            W[:, :n] = inp * (shrink2(l2) / torch.clamp(l2, min=1e-8))
            loss1 = lambda1 * (torch.norm(model.lin_y.weight, 1) + torch.norm(model.lin_y.bias, 1)
                               + torch.norm(W[:, n:], 1) + torch.norm(model.lin_xr2phi.bias, 1)
                               + torch.norm(model.lin_o.weight, 1) + torch.norm(model.lin_o.bias, 1)
                               + torch.norm(model.lin_r.weight, 1) + torch.norm(model.lin_r.bias, 1))
            lossVec[epoch][1] += float(loss1)
            loss2 = lambda2 * torch.sum(torch.norm(W[:, :n], p=2, dim=0))
            lossVec[epoch][1] += float(loss2)
        optimizer.zero_grad()
        scheduler.step()
        lossVec[epoch][1] += lossVec[epoch][0]
        trainingLoss += lossVec[epoch][1]
        fitErr += lossVec[epoch][0]
        with torch.no_grad():
            paramDelta = sum(mseLoss(p, s) for p, s in zip(params, snapshots))
        if printEpoch:
            print("Predicted Node = {:d} \t epoch = {} \t lr = {:.4f} \t Training loss = {:.4f} \t Fit error = "
                  "{:.4f} \t Delta = {:f}".format(predictedIdx, epoch, optimizer.param_groups[0]["lr"],
                                                  trainingLoss, fitErr, paramDelta))
        if paramDelta < stoppingThresh:
            stoppingCntr += 1
            if stoppingCntr == 10:
                return model, lossVec
        else:
            stoppingCntr = 0
        if printEpoch:
            print("Elapsed time (1) = % s seconds" % (time.time() - start1))
    return model, lossVec
